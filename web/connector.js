// @ts-check
// The client of the local Norta Hikoon connector, for the Norta web application and the demo page;
// docs/web-integration.md describes the same contract.
//
//   import { checkConnector, saveDraft, DraftSaveError } from './connector.js';
//   const { albumId } = await saveDraft(formData, { onProgress, signal });
//
// The connector answers only on http://127.0.0.1, port 8765 unless the caller names another one
// (`port` in every call's options; nothing is read from the page's address). Before a public HTTPS
// page may reach a loopback address, the browser asks the user for the "loopback-network"
// permission ("访问此设备上的其他应用和服务"); after that, plain CORS decides. Every answer is JSON,
// and its "ok" member, not the HTTP status, tells success from failure.

export const DEFAULT_PORT = 8765;
// The largest request body the connector takes (1 GiB), multipart framing included.
export const MAX_UPLOAD_BYTES = 1073741824;

/**
 * @typedef {object} ConnectorOptions
 * @property {number} [port] the connector's loopback port; 8765 unless given
 * @property {AbortSignal} [signal] gives up waiting (the connector may still finish its side)
 */

/** @typedef {'granted' | 'prompt' | 'denied' | 'unsupported'} LoopbackPermission */

/**
 * What checkConnector found:
 *   "ready"              the connector runs and the Hikoon login works
 *   "hikoon-login"       the connector runs, the Hikoon login does not work (see message)
 *   "permission-denied"  the browser does not let this page reach loopback addresses
 *   "origin-refused"     the connector refuses this page's origin
 *   "not-running"        no connector answers
 *   "timeout"            no answer in time (a permission prompt left open, a Hikoon that hangs)
 *   "unexpected"         any other answer
 * @typedef {'ready' | 'hikoon-login' | 'permission-denied' | 'origin-refused' | 'not-running'
 *   | 'timeout' | 'unexpected'} CheckKind
 * @typedef {object} CheckResult
 * @property {CheckKind} kind
 * @property {string} [message] the connector's own message ("hikoon-login", "unexpected")
 * @property {LoopbackPermission} [permission] the permission as read while diagnosing
 */

/**
 * Hikoon's album id exactly as the connector wrote it (a number in practice).
 * @typedef {number | string} AlbumId
 */

/**
 * The "error" member of the connector's failure answers.
 * @typedef {{interface?: string, httpStatus?: number, message?: string}} ErrorObject
 */

/**
 * The job's own progress: the "progress" member of a processing entry of GET "/draft-status".
 * "file" and "files" come only with the "upload" phase.
 * @typedef {object} JobProgress
 * @property {'login' | 'upload' | 'template' | 'create' | 'update' | 'verify'} phase
 * @property {number} [file]
 * @property {number} [files]
 * @property {number} [bytesSent]
 * @property {number} [bytesTotal]
 */

/**
 * What saveDraft reports, in this order:
 *   "checking"  liveness and login probe before the upload
 *   "sending"   the browser sends the form: bytes `loaded` of `total` (0 when unknown)
 *   "sent"      the whole form has left the browser: from here on the save cannot be cancelled
 *   "job"       the connector works on it; `progress` is null until it reports any
 *   "done"      the draft is saved
 * @typedef {{stage: 'checking'}
 *   | {stage: 'sending', loaded: number, total: number}
 *   | {stage: 'sent', requestId: string}
 *   | {stage: 'job', requestId: string, progress: JobProgress | null}
 *   | {stage: 'done', requestId: string, albumId: AlbumId}} SaveProgress
 */

/**
 * @typedef {object} SaveOptions
 * @property {number} [port] the connector's loopback port; 8765 unless given
 * @property {(event: SaveProgress) => void} [onProgress]
 * @property {AbortSignal} [signal] cancels the save only until the whole form has been sent
 *   (stage "sent"); aborting later does nothing, because the connector's job cannot be stopped
 *   from the page and finishes whether or not the page still watches it
 * @property {number} [pollIntervalMs] first pause between status polls (1 s)
 * @property {number} [maxPollIntervalMs] longest pause while the job shows no new progress (5 s)
 * @property {number} [hiddenPollIntervalMs] pause while the tab is hidden (15 s); the page polls
 *   at once when the tab becomes visible again
 * @property {number} [maxPollFailures] polls in a row that fail or read no known answer before
 *   the page stops watching (5)
 * @property {number} [jobStallMs] how long the job may show no new progress before the page stops
 *   watching (10 min; every step of the connector reports within a few minutes)
 */

/**
 * Why a save failed. The draft's fate is in `draftSaved` (see DraftSaveError).
 *   before the upload, from the checks: "permission-denied", "origin-refused", "not-running",
 *     "timeout", "hikoon-login", "unexpected"
 *   "cancelled"        the caller aborted before the form was sent
 *   "upload-stalled"   nothing moved for two minutes while sending
 *   "upload-broken"    the connection broke before the connector took the form
 *   "refused"          the connector answered the form with a refusal
 *   "job-failed"       the job ended with an error entry
 *   "job-lost"         the connector no longer knows the request (it was restarted)
 *   "polls-failed"     the status polls kept failing
 *   "bad-answer"       the status polls kept reading answers of no known form
 *   "job-stalled"      the job showed no progress for `jobStallMs`
 * @typedef {CheckKind | 'cancelled' | 'upload-stalled' | 'upload-broken' | 'refused'
 *   | 'job-failed' | 'job-lost' | 'polls-failed' | 'bad-answer' | 'job-stalled'} SaveFailureReason
 */

/** @type {Record<string, number>} */
export const TIMEOUTS = {
  // Client time-outs per route, from the connector's own worst cases: /health opens a Hikoon
  // session (30 s login page) and probes (15 s); /artist-search adds a 30 s query; the first call
  // may also wait for the user to answer the browser's permission prompt.
  liveness: 5000,
  health: 60000,
  artistSearch: 75000,
  status: 10000,
  // The upload is cut only when nothing moves for this long; the 202 follows the whole form.
  uploadStall: 120000,
};

/**
 * The connector's address: always 127.0.0.1.
 * @param {{port?: number}} [options]
 * @returns {string}
 */
export function connectorBase({ port = DEFAULT_PORT } = {}) {
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    throw new RangeError(`not a port: ${port}`);
  }
  return `http://127.0.0.1:${port}`;
}

/**
 * The page's loopback permission: "granted", "prompt", "denied", or "unsupported" when the
 * browser knows no such permission.
 * @returns {Promise<LoopbackPermission>}
 */
export async function loopbackPermission() {
  const status = await loopbackPermissionStatus();
  return status ? status.state : 'unsupported';
}

/**
 * The permission's PermissionStatus (it fires "change"), or null. Older Chromium calls it
 * "local-network-access".
 * @returns {Promise<PermissionStatus | null>}
 */
export async function loopbackPermissionStatus() {
  if (!navigator.permissions || !navigator.permissions.query) return null;
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      // Names newer than the DOM typings.
      return await navigator.permissions.query({ name: /** @type {PermissionName} */ (name) });
    } catch {
      // Unknown name: try the next one.
    }
  }
  return null;
}

// Thrown when no answer could be read: connector not running, request blocked, origin refused,
// connection broken. `timedOut` is true when the page gave up waiting, `aborted` when the caller
// cancelled.
export class ConnectorUnreachable extends Error {
  /** @param {{timedOut?: boolean, aborted?: boolean}} [what] */
  constructor({ timedOut = false, aborted = false } = {}) {
    super(timedOut ? '等待本机连接器应答超时' : '无法连接本机连接器');
    this.name = 'ConnectorUnreachable';
    this.timedOut = timedOut;
    this.aborted = aborted;
  }
}

/**
 * @param {string} text
 * @returns {Record<string, any> | null} the JSON object, or null for anything else
 */
function parseJson(text) {
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

/**
 * GETs a connector route: {status, body}, body null when the answer is no JSON object. Gives up
 * after `timeoutMs`, and when `signal` aborts (ConnectorUnreachable either way).
 * @param {string} base
 * @param {string} path
 * @param {{timeoutMs?: number, signal?: AbortSignal}} [options]
 * @returns {Promise<{status: number, body: Record<string, any> | null}>}
 */
async function getJson(base, path, { timeoutMs = TIMEOUTS.status, signal } = {}) {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  const cancel = () => controller.abort();
  if (signal?.aborted) controller.abort();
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

/**
 * The cheap liveness check: GET "/" answers at once without touching Hikoon. True when this page
 * can read the connector's answer.
 * @param {{port?: number}} [options]
 * @returns {Promise<boolean>}
 */
export async function connectorAlive(options) {
  try {
    const reply = await getJson(connectorBase(options), '/', { timeoutMs: TIMEOUTS.liveness });
    return reply.body?.ok === true;
  } catch {
    return false;
  }
}

/**
 * After a request failed without an answer: did the browser block it, did the connector refuse
 * this page's origin, or is no connector running? The no-cors probe succeeds whenever the
 * connector answers at all, even with a refusal. Use it only while the page has never been
 * answered: once the connector has answered this page, a failure is a broken connection, not a
 * refused origin.
 * @param {{port?: number}} [options]
 * @returns {Promise<CheckResult>}
 */
export async function diagnoseUnreachable(options) {
  const permission = await loopbackPermission();
  if (permission === 'denied') return { kind: 'permission-denied', permission };
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUTS.liveness);
  try {
    await fetch(`${connectorBase(options)}/`, {
      mode: 'no-cors',
      cache: 'no-store',
      signal: controller.signal,
    });
    return { kind: 'origin-refused', permission };
  } catch {
    return { kind: 'not-running', permission };
  } finally {
    clearTimeout(timer);
  }
}

/**
 * @param {{status: number, body: Record<string, any> | null}} reply
 * @returns {CheckResult}
 */
function healthResult(reply) {
  const body = reply.body;
  if (body?.ok === true) return { kind: 'ready' };
  if (body?.hikoonConnected === false) {
    return { kind: 'hikoon-login', message: String(body.message ?? '') };
  }
  return { kind: 'unexpected', message: String(body?.message ?? `HTTP ${reply.status}`) };
}

/**
 * The login probe (GET "/health"), with the failure diagnosed. On a public page call it from a
 * user gesture (a click), so that the browser's prompt makes sense.
 * @param {ConnectorOptions} [options]
 * @returns {Promise<CheckResult>}
 */
export async function checkConnector({ port, signal } = {}) {
  if ((await loopbackPermission()) === 'denied') {
    return { kind: 'permission-denied', permission: 'denied' };
  }
  try {
    const base = connectorBase({ port });
    return healthResult(await getJson(base, '/health', { timeoutMs: TIMEOUTS.health, signal }));
  } catch (error) {
    if (error instanceof ConnectorUnreachable && error.timedOut) {
      return { kind: 'timeout', permission: await loopbackPermission() };
    }
    if (error instanceof RangeError) throw error;
    return diagnoseUnreachable({ port });
  }
}

/**
 * One of Hikoon's artist records, as the connector passes it on ("singer_id", "singer_name", fans,
 * homepages, …).
 * @typedef {{singer_id: string | number, singer_name: string} & Record<string, unknown>} SingerValue
 * @typedef {{ok: true, requestedName: string, candidates: SingerValue[]}
 *   | {ok: false, message: string}} ArtistSearchAnswer
 */

/**
 * Hikoon's artist candidates for one performer. Throws ConnectorUnreachable when no answer
 * could be read.
 * @param {string} name
 * @param {ConnectorOptions} [options]
 * @returns {Promise<ArtistSearchAnswer>}
 */
export async function searchArtists(name, { port, signal } = {}) {
  const reply = await getJson(
    connectorBase({ port }),
    `/artist-search?name=${encodeURIComponent(name)}`,
    { timeoutMs: TIMEOUTS.artistSearch, signal },
  );
  const body = reply.body;
  if (body?.ok === true) {
    return {
      ok: true,
      requestedName: String(body.requestedName ?? name),
      candidates: Array.isArray(body.candidates) ? body.candidates : [],
    };
  }
  return { ok: false, message: String(body?.message ?? `连接器应答异常（HTTP ${reply.status}）`) };
}

/**
 * Splits the "artist" field as the connector does: at "," and "，", trimmed, blanks and repeats
 * dropped; "、" is no separator.
 * @param {unknown} value
 * @returns {string[]}
 */
export function splitReleaseArtists(value) {
  /** @type {string[]} */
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
/**
 * @param {unknown} text
 * @returns {string}
 */
export function trimUnicode(text) {
  return String(text).replace(TRIM_PATTERN, '');
}

const ADVICE = {
  exists: '不要再次保存，否则会多出一份草稿：请在 Hikoon“待提交”中打开这份草稿，按上面的说明核对、修改。',
  notMade: '这次没有创建草稿：处理好上面的问题后，可以再次保存。',
  cancelled: '这次没有创建草稿，可以随时再次保存。',
  unknown:
    '无法确定草稿是否已经创建：请先在 Hikoon“待提交”中按歌名查找这次的草稿。找到了就不要再次保存；没有找到，再重新保存。',
};

// A save that failed. `draftSaved` says what became of the draft:
//   true   Hikoon holds a draft made by this save, with `albumId`: open it in Hikoon's 待提交
//          list; saving again would make a second draft
//   false  no draft was made: the user may save again once the cause is dealt with
//   null   it cannot be told: look in 待提交 before saving again
// `message` is the failure for the user (the connector's own text where it wrote one), `advice`
// what the user should do next; both are Chinese.
export class DraftSaveError extends Error {
  /**
   * @param {object} what
   * @param {SaveFailureReason} what.reason
   * @param {boolean | null} what.draftSaved
   * @param {string} what.message
   * @param {AlbumId} [what.albumId] only with draftSaved true
   * @param {string} [what.requestId] the save's request id, once it was sent
   * @param {ErrorObject} [what.error] the connector's "error" member, when it wrote one
   * @param {CheckResult} [what.check] the failed check, for the check reasons
   * @param {boolean} [what.connectorRunning] after a broken connection: whether the connector
   *   still answers GET "/"
   */
  constructor({ reason, draftSaved, message, albumId, requestId, error, check, connectorRunning }) {
    super(message);
    this.name = 'DraftSaveError';
    /** @type {SaveFailureReason} */
    this.reason = reason;
    /** @type {boolean | null} */
    this.draftSaved = draftSaved;
    /** @type {AlbumId | undefined} */
    this.albumId = draftSaved === true ? albumId : undefined;
    this.requestId = requestId;
    this.error = error;
    this.check = check;
    this.connectorRunning = connectorRunning;
    /** @type {string} */
    this.advice =
      reason === 'cancelled'
        ? ADVICE.cancelled
        : draftSaved === true
          ? ADVICE.exists
          : draftSaved === false
            ? ADVICE.notMade
            : ADVICE.unknown;
  }
}

const CHECK_MESSAGES = {
  'permission-denied': '浏览器不允许本页访问本机连接器',
  'origin-refused': '连接器不接受来自本页来源的请求',
  'not-running': '没有连接到本机连接器',
  timeout: '连接器没有及时应答',
  'hikoon-login': 'Hikoon 登录已失效或 Hikoon 暂时不可用',
  unexpected: '连接器应答异常',
};

/**
 * @param {unknown} value
 * @returns {value is AlbumId}
 */
function isAlbumId(value) {
  return (typeof value === 'number' && Number.isFinite(value)) || (typeof value === 'string' && value !== '');
}

// Failures that a connector without the "draftSaved" member reports after Hikoon's create call.
const AFTER_CREATE_INTERFACES = [
  '创建专辑',
  '读取新草稿',
  '保存授权信息',
  'Hikoon /legal/new-issue/detail',
  'Hikoon /legal/new-issue/list',
];

/**
 * What a failure answer says of the draft: its "draftSaved" member, or, from a connector that
 * predates the member, the album id in its message.
 * @param {Record<string, any>} body
 * @returns {{draftSaved: boolean | null, albumId?: AlbumId}}
 */
function draftFate(body) {
  if ('draftSaved' in body) {
    if (body.draftSaved === false) return { draftSaved: false };
    // "true" without a usable id cannot send the user to the draft: as good as unknown.
    if (body.draftSaved === true && isAlbumId(body.albumId)) {
      return { draftSaved: true, albumId: body.albumId };
    }
    return { draftSaved: null };
  }
  const id = /album_id=(\d+)/.exec(String(body.message ?? ''))?.[1];
  if (id) return { draftSaved: true, albumId: id };
  if (AFTER_CREATE_INTERFACES.includes(body.error?.interface)) return { draftSaved: null };
  return { draftSaved: false };
}

/**
 * @param {Record<string, any>} body
 * @returns {ErrorObject | undefined}
 */
function errorObject(body) {
  const error = body.error;
  return error !== null && typeof error === 'object' ? error : undefined;
}

// A new request id for one attempt: random, never reused.
function newRequestId() {
  return `norta-${crypto.randomUUID()}`;
}

/**
 * Waits `ms`, less when the tab becomes visible again (hidden tabs' timers are slowed down, so a
 * page coming back polls at once).
 * @param {number} ms
 * @returns {Promise<void>}
 */
function pause(ms) {
  return new Promise((resolve) => {
    const onVisible = () => {
      if (document.visibilityState === 'visible') done();
    };
    const done = () => {
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisible);
      resolve();
    };
    const timer = setTimeout(done, ms);
    document.addEventListener('visibilitychange', onVisible);
  });
}

/**
 * @typedef {{kind: 'answer', status: number, body: Record<string, any> | null, sent: boolean}
 *   | {kind: 'lost', sent: boolean, timedOut: boolean, aborted: boolean}} PostOutcome
 */

/**
 * POSTs the form with XMLHttpRequest (fetch has no upload progress). `sent` tells whether the
 * browser finished sending the body. Upload listeners make the POST preflighted.
 * @param {string} base
 * @param {FormData} form
 * @param {string} requestId
 * @param {{onSending: (loaded: number, total: number) => void, onSent: () => void,
 *   signal?: AbortSignal}} hooks
 * @returns {Promise<PostOutcome>}
 */
function postForm(base, form, requestId, { onSending, onSent, signal }) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    let sent = false;
    let timedOut = false;
    let aborted = false;
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let timer;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        timedOut = true;
        xhr.abort();
      }, TIMEOUTS.uploadStall);
    };
    const cancel = () => {
      aborted = true;
      xhr.abort();
    };
    const finish = () => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', cancel);
    };
    xhr.open('POST', `${base}/drafts?requestId=${encodeURIComponent(requestId)}`);
    xhr.responseType = 'text';
    xhr.upload.addEventListener('progress', (event) => {
      arm();
      onSending(event.loaded, event.lengthComputable ? event.total : 0);
    });
    xhr.upload.addEventListener('load', () => {
      // From here on the connector may hold the whole form, and then it runs the job whatever the
      // page does: cancelling ends here.
      sent = true;
      signal?.removeEventListener('abort', cancel);
      arm();
      onSent();
    });
    xhr.addEventListener('load', () => {
      finish();
      resolve({ kind: 'answer', status: xhr.status, body: parseJson(xhr.responseText), sent });
    });
    for (const type of ['error', 'abort']) {
      xhr.addEventListener(type, () => {
        finish();
        resolve({ kind: 'lost', sent, timedOut, aborted });
      });
    }
    signal?.addEventListener('abort', cancel);
    arm();
    xhr.send(form);
    onSending(0, 0);
  });
}

/**
 * Saves a release as a Hikoon draft through the connector: reads the loopback permission, checks
 * that the connector runs (GET "/") and that the Hikoon login works (GET "/health"), sends the form
 * (POST "/drafts" with a new request id) with upload progress, then follows the job
 * (GET "/draft-status") until it ends. Resolves to {albumId, requestId}; rejects with a
 * DraftSaveError, whose `draftSaved` says whether the draft exists.
 *
 * Once the form has been sent (stage "sent") the save cannot be cancelled: the connector finishes
 * it even when the page is closed. Call it from a click on a public page (the first call may make
 * the browser ask for the loopback permission).
 * @param {FormData} form the release form (docs/web-integration.md, "The release form")
 * @param {SaveOptions} [options]
 * @returns {Promise<{albumId: AlbumId, requestId: string}>}
 */
export async function saveDraft(form, options = {}) {
  const { port, onProgress = () => {}, signal } = options;
  const base = connectorBase({ port });
  /** @param {CheckResult} check */
  const checkFailed = (check) =>
    new DraftSaveError({
      reason: check.kind,
      draftSaved: false,
      message: check.message || CHECK_MESSAGES[/** @type {keyof CHECK_MESSAGES} */ (check.kind)],
      check,
    });
  const cancelled = () =>
    new DraftSaveError({ reason: 'cancelled', draftSaved: false, message: '已取消上传' });

  if (signal?.aborted) throw cancelled();
  onProgress({ stage: 'checking' });
  const permission = await loopbackPermission();
  if (permission === 'denied') {
    throw checkFailed({ kind: 'permission-denied', permission: 'denied' });
  }
  // GET "/" first: a stopped connector is told at once, without the login probe's long time-out;
  // unless the browser is about to ask for the permission, and the user needs time to answer.
  for (const [path, timeoutMs] of /** @type {const} */ ([
    ['/', permission === 'prompt' ? TIMEOUTS.health : TIMEOUTS.liveness],
    ['/health', TIMEOUTS.health],
  ])) {
    /** @type {{status: number, body: Record<string, any> | null}} */
    let reply;
    try {
      reply = await getJson(base, path, { timeoutMs, signal });
    } catch (error) {
      if (signal?.aborted) throw cancelled();
      if (error instanceof ConnectorUnreachable && error.timedOut) {
        throw checkFailed({ kind: 'timeout', permission: await loopbackPermission() });
      }
      throw checkFailed(await diagnoseUnreachable({ port }));
    }
    if (path === '/health' || reply.body?.ok !== true) {
      const check = healthResult(reply);
      if (check.kind !== 'ready') throw checkFailed(check);
    }
  }
  if (signal?.aborted) throw cancelled();

  const requestId = newRequestId();
  let sentReported = false;
  const reportSent = () => {
    if (sentReported) return;
    sentReported = true;
    onProgress({ stage: 'sent', requestId });
  };
  const outcome = await postForm(base, form, requestId, {
    onSending: (loaded, total) => onProgress({ stage: 'sending', loaded, total }),
    onSent: reportSent,
    signal,
  });
  let accepted = false;
  if (outcome.kind === 'answer') {
    const body = outcome.body;
    if (body?.ok === true && body.status === 'processing') {
      accepted = true;
    } else if (body?.ok === false) {
      // A refusal of the form itself: with a request id no job starts, so no draft either way,
      // unless the connector says otherwise.
      const fate = 'draftSaved' in body ? draftFate(body) : { draftSaved: false };
      throw new DraftSaveError({
        reason: 'refused',
        ...fate,
        message: String(body.message ?? `连接器没有接受这次发行（HTTP ${outcome.status}）`),
        requestId,
        error: errorObject(body),
      });
    } else if (!outcome.sent) {
      throw new DraftSaveError({
        reason: 'refused',
        draftSaved: false,
        message: `连接器应答异常（HTTP ${outcome.status}）`,
        requestId,
      });
    }
    // Any other answer to a form that was sent whole: the job may run; the polls tell.
  } else if (!outcome.sent) {
    if (outcome.aborted) throw cancelled();
    throw new DraftSaveError({
      reason: outcome.timedOut ? 'upload-stalled' : 'upload-broken',
      draftSaved: false,
      message: outcome.timedOut ? '上传停滞，已中止' : '上传途中与连接器的连接中断',
      requestId,
      connectorRunning: await connectorAlive({ port }),
    });
  }
  reportSent();
  const albumId = await followJob(base, requestId, accepted, options);
  onProgress({ stage: 'done', requestId, albumId });
  return { albumId, requestId };
}

/**
 * Polls GET "/draft-status" until the job ends. `accepted` says whether its 202 was read: without
 * it, a 404 on the first contact means that no job started (the form never arrived whole).
 * @param {string} base
 * @param {string} requestId
 * @param {boolean} accepted
 * @param {SaveOptions} options
 * @returns {Promise<AlbumId>}
 */
async function followJob(base, requestId, accepted, options) {
  const {
    port,
    onProgress = () => {},
    pollIntervalMs = 1000,
    maxPollIntervalMs = 5000,
    hiddenPollIntervalMs = 15000,
    maxPollFailures = 5,
    jobStallMs = 600000,
  } = options;
  const path = `/draft-status?requestId=${encodeURIComponent(requestId)}`;
  let interval = pollIntervalMs;
  let failures = 0;
  let everFailed = false;
  /** @type {'polls-failed' | 'bad-answer'} */
  let lastFailure = 'polls-failed';
  let lastProgress = '';
  let lastChange = Date.now();
  onProgress({ stage: 'job', requestId, progress: null });
  for (;;) {
    /** @type {{status: number, body: Record<string, any> | null} | null} */
    let reply = null;
    try {
      reply = await getJson(base, path, { timeoutMs: TIMEOUTS.status });
    } catch {
      reply = null;
    }
    const body = reply?.body;
    if (reply?.status === 404) {
      if (!accepted && !everFailed) {
        throw new DraftSaveError({
          reason: 'upload-broken',
          draftSaved: false,
          message: '上传途中与连接器的连接中断',
          requestId,
          connectorRunning: true,
        });
      }
      throw new DraftSaveError({
        reason: 'job-lost',
        draftSaved: null,
        message: '连接器已不认识这次保存（连接器在保存期间重新启动过），无法得知结果。',
        requestId,
      });
    }
    if (reply?.status === 200 && body?.status === 'processing' && !('ok' in body)) {
      failures = 0;
      const progress =
        body.progress !== null && typeof body.progress === 'object' ? body.progress : null;
      const key = JSON.stringify(progress);
      if (key !== lastProgress) {
        lastProgress = key;
        lastChange = Date.now();
        interval = pollIntervalMs;
      } else {
        interval = Math.min(interval * 1.5, maxPollIntervalMs);
        if (Date.now() - lastChange > jobStallMs) {
          throw new DraftSaveError({
            reason: 'job-stalled',
            draftSaved: null,
            message: `连接器的保存进度已 ${Math.round(jobStallMs / 60000)} 分钟没有变化，无法得知结果。`,
            requestId,
          });
        }
      }
      onProgress({ stage: 'job', requestId, progress });
      await pause(document.visibilityState === 'hidden' ? hiddenPollIntervalMs : interval);
      continue;
    }
    if (body?.status === 'success' && body.ok === true && isAlbumId(body.albumId)) {
      return body.albumId;
    }
    if (body?.status === 'error' && body.ok === false) {
      throw new DraftSaveError({
        reason: 'job-failed',
        ...draftFate(body),
        message: String(body.message ?? '保存草稿失败'),
        requestId,
        error: errorObject(body),
      });
    }
    // No answer, or none of the known forms: retry with back-off, then give up with the draft's
    // fate unknown (the job may well go on).
    failures += 1;
    everFailed = true;
    lastFailure = reply ? 'bad-answer' : 'polls-failed';
    if (failures >= maxPollFailures) {
      const running = lastFailure === 'polls-failed' ? await connectorAlive({ port }) : true;
      throw new DraftSaveError({
        reason: lastFailure,
        draftSaved: null,
        message:
          lastFailure === 'bad-answer'
            ? '连接器对保存进度的应答无法读取，无法得知结果。'
            : '多次无法读取保存进度，无法得知结果。连接器可能仍在完成这次保存。',
        requestId,
        connectorRunning: running,
      });
    }
    await pause(Math.min(pollIntervalMs * 2 ** (failures - 1), 10000));
  }
}
