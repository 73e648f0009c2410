// Drives headless Chromium through the gateway's web-socket bridge:
//   node bridge_test.mjs <base url> <api key> <account id>
// Prints one line per case ("ok <case>" or "FAIL <case>: ...") and exits 1
// when a case failed.
import puppeteer from "puppeteer-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [base, key, account] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), "vesk-http-chromium-"));
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--user-data-dir=${profile}`,
  ],
});

let failed = 0;
const report = (name, ok, detail) => {
  if (ok) {
    console.log(`ok ${name}`);
  } else {
    failed++;
    console.log(`FAIL ${name}: ${detail}`);
  }
};

try {
  const page = await browser.newPage();
  await page.goto(`${base}/ui/bridge.html`);
  const session = (steps) => page.evaluate((s) => window.bridgeSession(s, 15000, true), steps);
  const inbox = `_INBOX.${account}.in.browser`;
  const connect = (opts) => `CONNECT ${JSON.stringify({ verbose: false, pedantic: false, name: "acc@3.0(bridge-test@1.0)", ...opts })}\r\n`;
  const refused = "-ERR 'Authorization Violation'";

  // The account's key: WhoAmI answers through the account's own inbox.
  const good = await session([
    { send: connect({ auth_token: key }) + "PING\r\n", expect: "PONG" },
    { send: `SUB ${inbox} 1\r\nPUB vesk.default.client.whoami.${account}.json ${inbox} 2\r\n{}\r\n`, expect: `"acc"` },
    // A payload that reads as a command is only a payload.
    { send: `PUB _INBOX.${account}.out.x 15\r\nCONNECT {}\r\nx\r\n\r\nSUB ${inbox}2 2\r\n` +
            `PUB vesk.default.client.whoami.${account}.json ${inbox}2 2\r\n{}\r\n`, expect: `MSG ${inbox}2 2 ` },
    // A later CONNECT would change who the connection is: it ends it.
    { send: connect({ auth_token: "gateway" }), expect: refused },
  ]);
  const msgAt = good.received.indexOf(`MSG ${inbox} 1 `);
  report("connect with the account's key", good.received.includes("INFO ") && good.received.includes("PONG"),
         JSON.stringify(good));
  report("WhoAmI through the account's inbox", msgAt >= 0 && good.received.indexOf(`"acc"`) > msgAt, JSON.stringify(good));
  report("a payload that reads as CONNECT goes through", good.received.includes(`MSG ${inbox}2 2 `), JSON.stringify(good));
  report("a second CONNECT is refused", good.received.includes(refused) && good.closed, JSON.stringify(good));

  // A reply subject the account may not subscribe is refused (the daemon
  // would answer there with its own rights); the connection goes on.
  const aimed = "vesk.default.control.account.delete";
  const open = (steps) => page.evaluate((s) => window.bridgeSession(s, 15000, false), steps);
  const reflect = await open([
    { send: connect({ auth_token: key, headers: true }) + "PING\r\n", expect: "PONG" },
    { send: `SUB ${inbox}3 1\r\nPUB vesk.default.client.whoami.${account}.json ${aimed} 2\r\n{}\r\n` +
            `HPUB vesk.default.client.whoami.${account}.json _INBOX.someone-else.in.x 12 14\r\nNATS/1.0\r\n\r\n{}\r\n`,
      expect: `Reply of "_INBOX.someone-else.in.x"` },
    { send: `PUB vesk.default.client.whoami.${account}.json ${inbox}3 2\r\n{}\r\n`, expect: `MSG ${inbox}3 1 ` },
  ]);
  report("a reply subject outside the account's subscriptions is refused",
         reflect.received.includes(`-ERR 'Permissions Violation for Publish with Reply of "${aimed}"'`) &&
         reflect.received.includes(`-ERR 'Permissions Violation for Publish with Reply of "_INBOX.someone-else.in.x"'`) &&
         reflect.received.includes(`MSG ${inbox}3 1 `) && !reflect.closed, JSON.stringify(reflect));

  const cases = [
    ["CONNECT without credentials", connect({})],
    ["CONNECT as the gateway", connect({ auth_token: "gateway" })],
    ["CONNECT with a certificate as token", connect({ auth_token: "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n" })],
    ["CONNECT with a user and no password", connect({ user: "acc" })],
  ];
  for (const [name, line] of cases) {
    const r = await session([{ send: line + "PING\r\n", expect: "PONG" }]);
    report(`${name} is refused`, r.received.startsWith("INFO ") && r.received.includes(refused) &&
                                  !r.received.includes("PONG") && r.closed, JSON.stringify(r));
  }
  // Nothing but a CONNECT may come first.
  const ping = await session([{ send: "PING\r\n", expect: "PONG" }]);
  report("a PING before CONNECT ends the connection", ping.closed && !ping.received.includes("PONG"), JSON.stringify(ping));
} catch (e) {
  report("browser session", false, e.stack || String(e));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
