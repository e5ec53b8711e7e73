// A minimal client of the local Norta Hikoon connector; docs/web-integration.md describes the
// same contract.
//
// The connector answers only on http://127.0.0.1:8765. Before a public HTTPS page may reach a
// loopback address, the browser asks the user for the "loopback-network" permission
// ("访问此设备上的其他应用和服务"); after that, plain CORS decides. Every answer is JSON, and its
// "ok" member, not the HTTP status, tells success from failure.

export const CONNECTOR_PORT = 8765;
// The largest request body the connector takes (1 GiB), multipart framing included.
export const MAX_UPLOAD_BYTES = 1073741824;

// The connector's address. The query parameter connectorPort (demo and tests) names another
// loopback port; the host is always 127.0.0.1.
export function connectorBase(search = globalThis.location ? location.search : '') {
  const port = new URLSearchParams(search).get('connectorPort');
  if (port !== null && /^[0-9]{1,5}$/.test(port) && Number(port) >= 1 && Number(port) <= 65535) {
    return `http://127.0.0.1:${Number(port)}`;
  }
  return `http://127.0.0.1:${CONNECTOR_PORT}`;
}

// The page's loopback permission: "granted", "prompt", "denied", or "unsupported" when the browser
// knows no such permission. Older Chromium calls it "local-network-access".
export async function loopbackPermission() {
  const status = await loopbackPermissionStatus();
  return status ? status.state : 'unsupported';
}

// The permission's PermissionStatus (it fires "change"), or null.
export async function loopbackPermissionStatus() {
  if (!navigator.permissions || !navigator.permissions.query) return null;
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return await navigator.permissions.query({ name });
    } catch {
      // Unknown name: try the next one.
    }
  }
  return null;
}

// Thrown when no answer could be read: connector not running, request blocked, origin refused.
export class ConnectorUnreachable extends Error {
  constructor() {
    super('无法连接本机连接器');
    this.name = 'ConnectorUnreachable';
  }
}

function parseJson(text) {
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' ? value : null;
  } catch {
    return null;
  }
}

// GETs a connector route: {status, body}, body null when the answer is no JSON object.
export async function getJson(base, path) {
  let response;
  try {
    response = await fetch(base + path, { cache: 'no-store' });
  } catch {
    throw new ConnectorUnreachable();
  }
  return { status: response.status, body: parseJson(await response.text()) };
}

// After a request failed without an answer: did the browser block it, did the connector refuse
// this page's origin, or is no connector running? The no-cors probe succeeds whenever the connector
// answers at all, even with a refusal.
export async function diagnoseUnreachable(base) {
  const permission = await loopbackPermission();
  if (permission === 'denied') return { kind: 'permission-denied', permission };
  try {
    await fetch(`${base}/`, { mode: 'no-cors', cache: 'no-store' });
    return { kind: 'origin-refused', permission };
  } catch {
    return { kind: 'not-running', permission };
  }
}

// The login probe. The result's kind:
//   "ready"              the connector runs and the Hikoon login works
//   "hikoon-login"       the connector runs, the Hikoon login does not work (see message)
//   "permission-denied"  the browser does not let this page reach loopback addresses
//   "origin-refused"     the connector refuses this page's origin
//   "not-running"        no connector answers
//   "unexpected"         any other answer
// On a public page call it from a user gesture (a click), so that the browser's prompt makes sense.
export async function checkConnector(base) {
  if ((await loopbackPermission()) === 'denied') {
    return { kind: 'permission-denied', permission: 'denied' };
  }
  let reply;
  try {
    reply = await getJson(base, '/health');
  } catch {
    return diagnoseUnreachable(base);
  }
  const body = reply.body;
  if (body && body.ok === true) return { kind: 'ready', body };
  if (body && body.hikoonConnected === false) {
    return { kind: 'hikoon-login', message: body.message, body };
  }
  return {
    kind: 'unexpected',
    message: (body && body.message) || `HTTP ${reply.status}`,
  };
}

// Hikoon's artist candidates: {ok: true, requestedName, candidates: [...]} or {ok: false, message}.
export async function searchArtists(base, name) {
  const reply = await getJson(base, `/artist-search?name=${encodeURIComponent(name)}`);
  return reply.body || { ok: false, message: `连接器应答异常（HTTP ${reply.status}）` };
}

// Splits the "artist" field as the connector does: at "," and "，", trimmed, blanks and repeats
// dropped; "、" is no separator.
export function splitReleaseArtists(value) {
  const names = [];
  for (const piece of String(value ?? '').split(/[,，]/)) {
    const name = trimUnicode(piece);
    if (name && !names.includes(name)) names.push(name);
  }
  return names;
}

// The connector's white space (unlike String.prototype.trim, U+FEFF and U+200B are not white space).
const SPACE =
  '\\t\\n\\v\\f\\r\\x1c-\\x1f \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const TRIM_PATTERN = new RegExp(`^[${SPACE}]+|[${SPACE}]+$`, 'gu');
export function trimUnicode(text) {
  return String(text).replace(TRIM_PATTERN, '');
}

// Sends the release form as a job. onProgress(loaded, total) follows the browser's own upload
// progress events, onUploaded() fires once the body is sent. Resolves to {status, body}; throws
// ConnectorUnreachable when no answer arrives. Upload listeners make the POST preflighted.
export function sendDraft(base, formData, requestId, { onProgress, onUploaded } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `${base}/drafts?requestId=${encodeURIComponent(requestId)}`);
    xhr.responseType = 'text';
    if (onProgress) {
      xhr.upload.addEventListener('progress', (event) => {
        onProgress(event.loaded, event.lengthComputable ? event.total : 0);
      });
    }
    if (onUploaded) xhr.upload.addEventListener('load', () => onUploaded());
    xhr.addEventListener('load', () => {
      resolve({ status: xhr.status, body: parseJson(xhr.responseText) });
    });
    xhr.addEventListener('error', () => reject(new ConnectorUnreachable()));
    xhr.addEventListener('abort', () => reject(new ConnectorUnreachable()));
    xhr.send(formData);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls GET /draft-status until the job succeeded or failed and returns that entry (with "ok").
// A 404 (unknown id, such as after a connector restart) comes back as a failure; five network
// failures in a row throw ConnectorUnreachable.
export async function pollDraftStatus(base, requestId, { intervalMs = 1000, onTick } = {}) {
  const path = `/draft-status?requestId=${encodeURIComponent(requestId)}`;
  let failures = 0;
  for (;;) {
    let reply;
    try {
      reply = await getJson(base, path);
      failures = 0;
    } catch (error) {
      if (++failures >= 5) throw error;
      await sleep(intervalMs);
      continue;
    }
    const body = reply.body;
    if (body && body.status === 'processing') {
      if (onTick) onTick();
      await sleep(intervalMs);
      continue;
    }
    if (body && (body.ok === true || body.ok === false)) return body;
    return { ok: false, message: `连接器应答异常（HTTP ${reply.status}）` };
  }
}

// A fresh request id for one attempt.
export function newRequestId() {
  return `norta-${crypto.randomUUID()}`;
}
