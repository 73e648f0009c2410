// A foreign client of the bus: the JavaScript nats package over TLS with an
// account's certificate (or none: an anonymous client), or the NATS
// protocol spoken by hand through the gateway's web-socket bridge with an
// API key, as a page would. It tries what a plan (a JSON file named by the
// first argument) lists and prints, as one JSON object on its standard
// output, what the server made of each attempt. Judging the outcomes is
// the calling test's business; this script only reports them.
//
// Plan: { url, ca, cert, key, user, name, inboxPrefix,
//         subscribe: [subject...],           // subscriptions to try
//         publish:   [{subject, payload}],   // requests the server should refuse (payload base64)
//         call:      [{subject, payload}],   // calls on subjects the account may use
//         reflect:   [{subject, reply, payload}],  // publications naming a reply subject
//         bridge:    { url, token },         // the web-socket bridge instead of url (reflect only)
//         timeoutMs }
// Report: { connected, stillConnected, subscribe: [{subject, outcome, error}],
//           publish and call: [{subject, outcome, error, reply}],
//           reflect: [{subject, reply, outcome, error}] } where outcome is
//           "refused" (a permission violation), "reply" (reply base64),
//           "timeout", "allowed" (a subscription the server kept),
//           "published" (a reflection the server kept quiet about) or
//           "error".
import { readFileSync } from "node:fs";
import { connect, createInbox, ErrorCode, Events } from "nats";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
const timeout = plan.timeoutMs ?? 5000;
const report = { connected: false, subscribe: [], publish: [], call: [], reflect: [] };

function outcomeOf(err) {
  if (err?.code === ErrorCode.PermissionsViolation) return "refused";
  if (err?.code === ErrorCode.Timeout) return "timeout";
  return "error";
}

// A subscription the server refuses ends its iterator with the violation;
// one it keeps stays open, which a round trip to the server shows (the
// violation, when there is one, comes before the PONG).
async function trySubscribe(nc, subject) {
  const sub = nc.subscribe(subject);
  const ended = (async () => {
    try {
      for await (const _ of sub) {
        // Nothing is expected here; a message would mean it was allowed.
        return { outcome: "allowed", error: "" };
      }
      return { outcome: "closed", error: "" };
    } catch (err) {
      return { outcome: outcomeOf(err), error: String(err.message ?? err) };
    }
  })();
  await nc.flush();
  // The -ERR is handled before flush resolves; give the iterator its turn.
  const settled = await Promise.race([ended, new Promise((r) => setImmediate(() => r(null)))]);
  if (settled) return settled;
  sub.unsubscribe();
  return { outcome: "allowed", error: "" };
}

// A request on a subject the server should refuse: the client ties the
// publish violation to the request.
async function tryRequest(nc, subject, payload) {
  try {
    // One inbox per request: the mux inbox has a token more than the
    // account's reply subjects allow.
    const m = await nc.request(subject, Buffer.from(payload ?? "", "base64"), { timeout, noMux: true });
    return { outcome: "reply", error: "", reply: Buffer.from(m.data).toString("base64") };
  } catch (err) {
    return { outcome: outcomeOf(err), error: String(err.message ?? err), reply: "" };
  }
}

// A call on a subject the account may use: the first reply that is not a
// heartbeat (a single zero byte) of a streamed answer.
async function tryCall(nc, subject, payload) {
  const inbox = createInbox(plan.inboxPrefix);
  const sub = nc.subscribe(inbox, { timeout });
  nc.publish(subject, Buffer.from(payload ?? "", "base64"), { reply: inbox });
  try {
    for await (const m of sub) {
      if (m.data.length === 1 && m.data[0] === 0) continue;
      sub.unsubscribe();
      return { outcome: "reply", error: "", reply: Buffer.from(m.data).toString("base64") };
    }
    return { outcome: "closed", error: "", reply: "" };
  } catch (err) {
    return { outcome: outcomeOf(err), error: String(err.message ?? err), reply: "" };
  }
}

// The server names no subject the client could tie this violation to: it
// reaches the client's status stream only. So one publication at a time,
// each followed by a round trip (the -ERR comes before the PONG); the
// server's own line is read where the client parses it.
function watchErrors(nc) {
  const errors = [];
  const protocol = nc.protocol;
  const processError = protocol.processError;
  protocol.processError = function (m) {
    errors.push(new TextDecoder().decode(m));
    return processError.call(this, m);
  };
  const statuses = [];
  (async () => {
    for await (const s of nc.status()) {
      if (s.type === Events.Error) statuses.push(s.data);
    }
  })();
  return { errors, statuses };
}

async function tryReflect(nc, seen, p) {
  const errors = seen.errors.length, statuses = seen.statuses.length;
  nc.publish(p.subject, Buffer.from(p.payload ?? "", "base64"), { reply: p.reply });
  await nc.flush();
  // The status iterator's turn, after the PONG's.
  await new Promise((r) => setImmediate(r));
  const said = seen.errors.slice(errors).join("\n");
  const codes = seen.statuses.slice(statuses);
  if (!said && codes.length === 0) return { outcome: "published", error: "" };
  const refused = codes.length > 0 && codes.every((c) => c === ErrorCode.PermissionsViolation);
  return { outcome: refused ? "refused" : "error", error: said || codes.join(",") };
}

// The bridge forwards the protocol as it is: a CONNECT with the API key,
// then each publication with a PING behind it; what the server said before
// the PONG is its answer to that publication.
async function bridgeSession() {
  if (typeof WebSocket === "undefined") throw new Error("this node has no WebSocket (--experimental-websocket)");
  const ws = new WebSocket(plan.bridge.url);
  ws.binaryType = "arraybuffer";
  let pending = "";
  let waiting = null;
  const lines = [];
  let closed = false;
  const wake = () => {
    if (waiting) waiting();
  };
  ws.onmessage = (ev) => {
    pending += Buffer.from(ev.data).toString("latin1");
    for (let at = pending.indexOf("\r\n"); at >= 0; at = pending.indexOf("\r\n")) {
      const line = pending.slice(0, at);
      pending = pending.slice(at + 2);
      if (line === "PING") ws.send(Buffer.from("PONG\r\n"));
      else lines.push(line);
    }
    wake();
  };
  ws.onclose = () => {
    closed = true;
    wake();
  };
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error("the bridge refused the web-socket"));
  });
  // Lines up to the next PONG (or the end of the connection).
  const untilPong = async () => {
    const deadline = Date.now() + timeout;
    for (;;) {
      const i = lines.indexOf("PONG");
      if (i >= 0) return lines.splice(0, i + 1).slice(0, i);
      if (closed) return lines.splice(0);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error("no PONG from the bridge");
      await new Promise((r) => {
        const timer = setTimeout(r, left);
        waiting = () => {
          clearTimeout(timer);
          r();
        };
      });
      waiting = null;
    }
  };
  const connect = { verbose: false, pedantic: false, name: plan.name, auth_token: plan.bridge.token };
  ws.send(Buffer.from("CONNECT " + JSON.stringify(connect) + "\r\nPING\r\n"));
  const hello = await untilPong();
  if (closed || hello.some((l) => l.startsWith("-ERR"))) throw new Error("not admitted: " + hello.join(" | "));
  report.connected = true;
  for (const p of plan.reflect ?? []) {
    const payload = Buffer.from(p.payload ?? "", "base64");
    ws.send(Buffer.concat([Buffer.from(`PUB ${p.subject} ${p.reply} ${payload.length}\r\n`), payload,
                           Buffer.from("\r\nPING\r\n")]));
    const said = (await untilPong()).filter((l) => l.startsWith("-ERR"));
    const error = said.join("\n");
    const outcome = said.length === 0 ? "published"
      : said.every((l) => l.toLowerCase().includes("permissions violation")) ? "refused" : "error";
    report.reflect.push({ subject: p.subject, reply: p.reply, outcome, error });
  }
  report.stillConnected = !closed;
  ws.close();
}

async function natsSession() {
  nc = await connect({
    servers: plan.url,
    name: plan.name,
    inboxPrefix: plan.inboxPrefix,
    reconnect: false,
    user: plan.user,
    tls: plan.cert ? { caFile: plan.ca, certFile: plan.cert, keyFile: plan.key } : { caFile: plan.ca },
  });
  report.connected = true;
  for (const subject of plan.subscribe ?? []) {
    report.subscribe.push({ subject, ...(await trySubscribe(nc, subject)) });
  }
  for (const p of plan.publish ?? []) {
    report.publish.push({ subject: p.subject, ...(await tryRequest(nc, p.subject, p.payload)) });
  }
  for (const p of plan.call ?? []) {
    report.call.push({ subject: p.subject, ...(await tryCall(nc, p.subject, p.payload)) });
  }
  const seen = watchErrors(nc);
  for (const p of plan.reflect ?? []) {
    report.reflect.push({ subject: p.subject, reply: p.reply, ...(await tryReflect(nc, seen, p)) });
  }
  // Still connected after every refusal: a violation does not end the
  // connection.
  report.stillConnected = !nc.isClosed();
}

let nc;
try {
  if (plan.bridge) await bridgeSession();
  else await natsSession();
} catch (err) {
  report.error = String(err.message ?? err);
} finally {
  if (nc) await nc.close();
}
process.stdout.write(JSON.stringify(report) + "\n");
