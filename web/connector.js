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

// Thrown when no answer could be read: connector not running, request blocked, origin refused,
// connection broken. `timedOut` is true when the page gave up waiting (a time-out), `aborted` when
// the caller cancelled.
export class ConnectorUnreachable extends Error {
  constructor({ timedOut = false, aborted = false } = {}) {
    super(timedOut ? '等待本机连接器应答超时' : '无法连接本机连接器');
    this.name = 'ConnectorUnreachable';
    this.timedOut = timedOut;
    this.aborted = aborted;
  }
}

// Client time-outs per route, from the connector's own worst cases: /health opens a Hikoon
// session (30 s login page) and probes (15 s); /artist-search adds a 30 s query; the first call may
// also wait for the user to answer the browser's permission prompt.
export const TIMEOUTS = {
  liveness: 5000,
  health: 60000,
  artistSearch: 75000,
  status: 10000,
  uploadStall: 120000,
};

function parseJson(text) {
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' ? value : null;
  } catch {
    return null;
  }
}

// GETs a connector route: {status, body}, body null when the answer is no JSON object. Gives up
// after `timeoutMs`, and when `signal` aborts.
export async function getJson(base, path, { timeoutMs = TIMEOUTS.status, signal } = {}) {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  const cancel = () => controller.abort();
  signal?.addEventListener('abort', cancel);
  try {
    const response = await fetch(base + path, { cache: 'no-store', signal: controller.signal });
    return { status: response.status, body: parseJson(await response.text()) };
  } catch {
    throw new ConnectorUnreachable({ timedOut, aborted: Boolean(signal?.aborted) });
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', cancel);
  }
}

// The cheap liveness check: GET "/" answers at once without touching Hikoon. True when this page
// can read the connector's answer.
export async function connectorAlive(base) {
  try {
    const reply = await getJson(base, '/', { timeoutMs: TIMEOUTS.liveness });
    return reply.body?.ok === true;
  } catch {
    return false;
  }
}

// After a request failed without an answer: did the browser block it, did the connector refuse
// this page's origin, or is no connector running? The no-cors probe succeeds whenever the connector
// answers at all, even with a refusal. Use it only while the page has never been answered: once the
// connector has answered this page, a failure is a broken connection, not a refused origin.
export async function diagnoseUnreachable(base) {
  const permission = await loopbackPermission();
  if (permission === 'denied') return { kind: 'permission-denied', permission };
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUTS.liveness);
  try {
    await fetch(`${base}/`, { mode: 'no-cors', cache: 'no-store', signal: controller.signal });
    return { kind: 'origin-refused', permission };
  } catch {
    return { kind: 'not-running', permission };
  } finally {
    clearTimeout(timer);
  }
}

// The login probe. The result's kind:
//   "ready"              the connector runs and the Hikoon login works
//   "hikoon-login"       the connector runs, the Hikoon login does not work (see message)
//   "permission-denied"  the browser does not let this page reach loopback addresses
//   "origin-refused"     the connector refuses this page's origin
//   "not-running"        no connector answers
//   "timeout"            no answer in time (a permission prompt left open, a Hikoon that hangs)
//   "unexpected"         any other answer
// On a public page call it from a user gesture (a click), so that the browser's prompt makes sense.
export async function checkConnector(base, { signal } = {}) {
  if ((await loopbackPermission()) === 'denied') {
    return { kind: 'permission-denied', permission: 'denied' };
  }
  let reply;
  try {
    reply = await getJson(base, '/health', { timeoutMs: TIMEOUTS.health, signal });
  } catch (error) {
    if (error.timedOut) return { kind: 'timeout', permission: await loopbackPermission() };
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
export async function searchArtists(base, name, { signal } = {}) {
  const reply = await getJson(base, `/artist-search?name=${encodeURIComponent(name)}`, {
    timeoutMs: TIMEOUTS.artistSearch,
    signal,
  });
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
// ConnectorUnreachable when no answer arrives: a broken connection, no progress for
// TIMEOUTS.uploadStall (timedOut), or `signal` aborted (aborted). Upload listeners make the POST
// preflighted.
export function sendDraft(base, formData, requestId, { onProgress, onUploaded, signal } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    let timedOut = false;
    let timer = null;
    // The upload may take minutes; it is cut only when nothing moves for a while.
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        timedOut = true;
        xhr.abort();
      }, TIMEOUTS.uploadStall);
    };
    const cancel = () => xhr.abort();
    const finish = () => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', cancel);
    };
    xhr.open('POST', `${base}/drafts?requestId=${encodeURIComponent(requestId)}`);
    xhr.responseType = 'text';
    xhr.upload.addEventListener('progress', (event) => {
      arm();
      if (onProgress) onProgress(event.loaded, event.lengthComputable ? event.total : 0);
    });
    xhr.upload.addEventListener('load', () => {
      arm();
      if (onUploaded) onUploaded();
    });
    xhr.addEventListener('load', () => {
      finish();
      resolve({ status: xhr.status, body: parseJson(xhr.responseText) });
    });
    xhr.addEventListener('error', () => {
      finish();
      reject(new ConnectorUnreachable());
    });
    xhr.addEventListener('abort', () => {
      finish();
      reject(new ConnectorUnreachable({ timedOut, aborted: !timedOut }));
    });
    signal?.addEventListener('abort', cancel);
    arm();
    xhr.send(formData);
  });
}

// Thrown by pollDraftStatus when the job can no longer be followed: the connector forgot the id
// (404, it was restarted) or the polls kept failing. The draft may exist either way.
export class JobLost extends Error {
  constructor(reason) {
    super(reason === 'unknown-id' ? '连接器已不认识这次保存' : '多次无法读取保存进度');
    this.name = 'JobLost';
    this.reason = reason; // "unknown-id" | "unreachable"
  }
}

// Waits `ms`, less when the tab becomes visible again (hidden tabs' timers are slowed down).
function pause(ms, signal) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisible);
      signal?.removeEventListener('abort', done);
      resolve();
    };
    const onVisible = () => {
      if (document.visibilityState === 'visible') done();
    };
    const timer = setTimeout(done, ms);
    document.addEventListener('visibilitychange', onVisible);
    signal?.addEventListener('abort', done);
  });
}

// Polls GET /draft-status until the job succeeded or failed and returns that entry (with "ok").
// onTick(progress) follows the job while it runs (progress is the entry's "progress" member, or
// undefined). Network failures are retried with back-off; the fifth in a row, or a 404, throws
// JobLost. Aborting `signal` stops polling (the job goes on in the connector) and throws
// ConnectorUnreachable with `aborted`.
export async function pollDraftStatus(
  base,
  requestId,
  { intervalMs = 1000, maxIntervalMs = 10000, onTick, signal } = {},
) {
  const path = `/draft-status?requestId=${encodeURIComponent(requestId)}`;
  let failures = 0;
  for (;;) {
    if (signal?.aborted) throw new ConnectorUnreachable({ aborted: true });
    let reply;
    try {
      reply = await getJson(base, path, { timeoutMs: TIMEOUTS.status, signal });
      failures = 0;
    } catch (error) {
      if (error.aborted) throw error;
      if (++failures >= 5) throw new JobLost('unreachable');
      await pause(Math.min(intervalMs * 2 ** (failures - 1), maxIntervalMs), signal);
      continue;
    }
    const body = reply.body;
    if (reply.status === 404) throw new JobLost('unknown-id');
    if (body && body.status === 'processing') {
      if (onTick) onTick(body.progress);
      await pause(intervalMs, signal);
      continue;
    }
    if (body && (body.ok === true || body.ok === false)) return body;
    return { ok: false, message: `连接器应答异常（HTTP ${reply.status}）` };
  }
}

// Failures that come after Hikoon created the draft: the draft exists, and sending the release
// again would make a second one. Their messages name the album id; the update and read-back calls
// name their own interface.
const AFTER_CREATE_INTERFACES = [
  '读取新草稿',
  '保存授权信息',
  'Hikoon /legal/new-issue/detail',
  'Hikoon /legal/new-issue/list',
];
export function draftExistsAfter(failure) {
  const message = String(failure?.message ?? '');
  return /album_id=/.test(message) || AFTER_CREATE_INTERFACES.includes(failure?.error?.interface);
}

// A fresh request id for one attempt: random, never reused. crypto.randomUUID exists only in
// secure contexts; getRandomValues everywhere.
let requestCounter = 0;
export function newRequestId() {
  requestCounter += 1;
  if (globalThis.crypto?.randomUUID) return `norta-${crypto.randomUUID()}`;
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `norta-${hex}-${Date.now().toString(36)}-${requestCounter}`;
}
