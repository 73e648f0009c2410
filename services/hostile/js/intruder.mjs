// A foreign client of the bus: the JavaScript nats package over TLS with an
// account's certificate. It tries what a plan (a JSON file named by the
// first argument) lists and prints, as one JSON object on its standard
// output, what the server made of each attempt. Judging the outcomes is
// the calling test's business; this script only reports them.
//
// Plan: { url, ca, cert, key, name, inboxPrefix,
//         subscribe: [subject...],           // subscriptions to try
//         publish:   [{subject, payload}],   // requests the server should refuse (payload base64)
//         call:      [{subject, payload}],   // calls on subjects the account may use
//         timeoutMs }
// Report: { connected, stillConnected, subscribe: [{subject, outcome, error}],
//           publish and call: [{subject, outcome, error, reply}] } where outcome is
//           "refused" (a permission violation), "reply" (reply base64),
//           "timeout", "allowed" (a subscription the server kept) or
//           "error".
import { readFileSync } from "node:fs";
import { connect, createInbox, ErrorCode } from "nats";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
const timeout = plan.timeoutMs ?? 5000;
const report = { connected: false, subscribe: [], publish: [], call: [] };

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

let nc;
try {
  nc = await connect({
    servers: plan.url,
    name: plan.name,
    inboxPrefix: plan.inboxPrefix,
    reconnect: false,
    tls: { caFile: plan.ca, certFile: plan.cert, keyFile: plan.key },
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
  // Still connected after every refusal: a violation does not end the
  // connection.
  report.stillConnected = !nc.isClosed();
} catch (err) {
  report.error = String(err.message ?? err);
} finally {
  if (nc) await nc.close();
}
process.stdout.write(JSON.stringify(report) + "\n");
