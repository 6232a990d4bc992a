// Talks to zerav-daemon through the browser's native messaging, one check after the
// other, and posts what each check sent and got back to the test's report server
// (http://127.0.0.1:PORT, PORT from this page's query). The test judges the records;
// this page only records, so a mistake here cannot make a check pass.
"use strict";

const kHost = "app.zerav.daemon";
const kReplyTimeoutMs = 30000;
const kRestoreChunkChars = 5;
const kLargePromptBytes = 900 * 1024;
const reportBase = `http://127.0.0.1:${new URLSearchParams(location.search).get("port")}`;

async function post(path, body) {
  await fetch(reportBase + path, {method: "POST", body: JSON.stringify(body)});
}

function withTimeout(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no reply to ${what} within ${kReplyTimeoutMs} ms`)), kReplyTimeoutMs);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A connectNative port whose replies are taken one at a time, in order.
class DaemonPort {
  constructor() {
    this.port = chrome.runtime.connectNative(kHost);
    this.replies = [];
    this.wake = null;
    this.closed = null;  // why the port closed, once it has
    this.port.onMessage.addListener((message) => {
      this.replies.push(message);
      this.notify();
    });
    this.port.onDisconnect.addListener(() => {
      this.closed = chrome.runtime.lastError ? chrome.runtime.lastError.message : "closed by the host";
      this.notify();
    });
  }

  notify() {
    if (this.wake) this.wake();
    this.wake = null;
  }

  nextReply() {
    return new Promise((resolve, reject) => {
      const take = () => {
        if (this.replies.length > 0) return resolve(this.replies.shift());
        if (this.closed !== null) return reject(new Error(`the port closed: ${this.closed}`));
        this.wake = take;
      };
      take();
    });
  }

  async exchange(request) {
    if (this.closed !== null) throw new Error(`the port closed before ${request.type}: ${this.closed}`);
    this.port.postMessage(request);
    return withTimeout(this.nextReply(), `${request.type} ${request.id || request.session_id}`);
  }
}

// Runs one check and posts its record: what `run` returned, or why it threw.
async function check(name, run) {
  const record = {check: name};
  try {
    Object.assign(record, await run());
  } catch (error) {
    record.failure = String(error && error.message ? error.message : error);
  }
  await post("/step", record);
  return record;
}

// An AI answer written with the replacements that ends in the first half of a restorable
// one, as an answer cut off mid-word would: the daemon holds that tail back until the
// final chunk.
function answerUsing(entities) {
  const replacements = entities.map((entity) => entity.replacement);
  const tail = (entities.find((entity) => entity.restore_in_responses) || entities[0]).replacement;
  return `Noted: ${replacements.join(", then ")}. I will reply to ${tail.slice(0, Math.ceil(tail.length / 2))}`;
}

async function restoreInChunks(daemon, sessionId, answer) {
  const requests = [];
  const responses = [];
  for (let start = 0; start < answer.length; start += kRestoreChunkChars) {
    const request = {type: "restore", id: `restore-${requests.length + 1}`, session_id: sessionId,
                     chunk: answer.slice(start, start + kRestoreChunkChars)};
    if (start + kRestoreChunkChars >= answer.length) request.final = true;
    requests.push(request);
    responses.push(await daemon.exchange(request));
  }
  return {requests, responses};
}

function largePrompt() {
  let text = "Please forward this to jane.roe@example.org before Friday. ";
  const letters = "abcdefghijklmnopqrstuvwxyz ";
  return text + letters.repeat(Math.ceil((kLargePromptBytes - text.length) / letters.length));
}

// A one-page PDF in Helvetica whose text is `line` (printable ASCII, no parentheses or
// backslashes), as a string of single-byte characters.
function pdfWithLine(line) {
  const content = `BT /F1 12 Tf 72 720 Td (${line}) Tj ET`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let file = "%PDF-1.7\n";
  const offsets = objects.map((body, i) => {
    const at = file.length;
    file += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = file.length;
  file += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) file += `${String(at).padStart(10, "0")} 00000 n \n`;
  return file + `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

// Uploads `file` in one chunk; the daemon's answers, and the file it sends back.
async function redactFile(daemon, file) {
  const id = "file-1";
  const started = await daemon.exchange({type: "redact_file", id, session_id: "s3", filename: "note.pdf",
                                         size: file.length, chunks: 1});
  const header = await daemon.exchange({type: "file_chunk", id, index: 0, data: btoa(file)});
  const pieces = [];
  for (let i = 0; header.type === "redacted_file" && i < header.chunks; ++i) {
    pieces.push(await withTimeout(daemon.nextReply(), `piece ${i} of the redacted file`));
  }
  const back = pieces.map((piece) => atob(piece.data || "")).join("");
  return {started, header, pieces: pieces.map((piece) => ({type: piece.type, index: piece.index})),
          file_base64: btoa(back)};
}

async function main() {
  const daemon = new DaemonPort();
  await check("ping", async () => ({response: await daemon.exchange({type: "ping", id: "ping-1"})}));

  const prompt = "Mail me at jane.doe@gmail.com or call +44 20 7946 0958; my card is 4111 1111 1111 1111.";
  const redact = await check("redact", async () => ({
    prompt,
    response: await daemon.exchange({type: "redact", id: "redact-1", session_id: "s1", text: prompt}),
  }));

  await check("restore", async () => {
    const entities = (((redact.response || {}).result || {}).entities) || [];
    if (entities.length === 0) throw new Error("the redact check gave no entities to write an answer with");
    const answer = answerUsing(entities);
    return {answer, ...(await restoreInChunks(daemon, "s1", answer))};
  });

  await check("end_session", async () => ({
    response: await daemon.exchange({type: "end_session", session_id: "s1"}),
  }));

  await check("one_shot_ping", async () => ({
    response: await withTimeout(chrome.runtime.sendNativeMessage(kHost, {type: "ping", id: "once-1"}), "one-shot ping"),
  }));

  await check("large_redact", async () => {
    const text = largePrompt();
    return {
      prompt_bytes: new TextEncoder().encode(text).length,
      response: await daemon.exchange({type: "redact", id: "large-1", session_id: "s2", text}),
    };
  });

  await check("ping_after_large", async () => ({response: await daemon.exchange({type: "ping", id: "ping-2"})}));

  await check("redact_pdf", async () => redactFile(daemon, pdfWithLine("Mail me at jane.doe@gmail.com today.")));
  daemon.port.disconnect();
}

main()
  .catch((error) => post("/step", {check: "page", failure: String(error && error.stack ? error.stack : error)}))
  .finally(() => post("/done", {}));
