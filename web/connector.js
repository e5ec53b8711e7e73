// 与本机 Norta Hikoon 连接器通信的最小客户端（docs/web-integration.md 描述同一约定）。
//
// 连接器只在 http://127.0.0.1:8765 上应答。公网 HTTPS 页面访问本机地址前，浏览器要求用户授予
// “访问此设备上的其他应用和服务”（loopback-network）权限；之后由普通的跨域规则决定。
// 每个应答都是 JSON，成败看 "ok"，不看 HTTP 状态码。

export const CONNECTOR_PORT = 8765;
// 连接器接受的请求体上限（1 GiB），含表单分隔行。
export const MAX_UPLOAD_BYTES = 1073741824;

// 连接器地址。演示与测试可用查询参数 connectorPort 指向另一个本机端口；主机名始终是 127.0.0.1。
export function connectorBase(search = globalThis.location ? location.search : '') {
  const port = new URLSearchParams(search).get('connectorPort');
  if (port !== null && /^[0-9]{1,5}$/.test(port) && Number(port) >= 1 && Number(port) <= 65535) {
    return `http://127.0.0.1:${Number(port)}`;
  }
  return `http://127.0.0.1:${CONNECTOR_PORT}`;
}

// 浏览器的本机访问权限状态："granted"、"prompt"、"denied"，或 "unsupported"（浏览器不认识该权限）。
// 较早的 Chromium 把它叫做 "local-network-access"。
export async function loopbackPermission() {
  const status = await loopbackPermissionStatus();
  return status ? status.state : 'unsupported';
}

// 权限的 PermissionStatus 对象（可监听 change 事件），或 null。
export async function loopbackPermissionStatus() {
  if (!navigator.permissions || !navigator.permissions.query) return null;
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return await navigator.permissions.query({ name });
    } catch {
      // 不认识这个名字：试下一个。
    }
  }
  return null;
}

// 连接器不可达（未运行、被浏览器拦截或跨域被拒）时抛出。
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

// GET 一个连接器路由，返回 {status, body}；body 为 null 表示应答不是 JSON 对象。
export async function getJson(base, path) {
  let response;
  try {
    response = await fetch(base + path, { cache: 'no-store' });
  } catch {
    throw new ConnectorUnreachable();
  }
  return { status: response.status, body: parseJson(await response.text()) };
}

// fetch 失败之后区分原因：浏览器拒绝了本机访问、连接器拒绝了本页来源、或连接器没有运行。
// 第二次请求用 no-cors 模式：连接器只要应答（哪怕拒绝本页来源），它就会成功。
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

// 登录探测。结果的 kind：
//   "ready"              连接器在运行，Hikoon 登录有效
//   "hikoon-login"       连接器在运行，但 Hikoon 登录失效或 Hikoon 不可用（message 说明原因）
//   "permission-denied"  浏览器拒绝本页访问本机地址
//   "origin-refused"     连接器拒绝本页来源
//   "not-running"        没有连接器在应答
//   "unexpected"         其他应答
// 公网页面请在用户操作（如点击按钮）中调用，浏览器才会弹出权限询问。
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

// Hikoon 艺人候选：{ok: true, requestedName, candidates: [...]} 或 {ok: false, message}。
export async function searchArtists(base, name) {
  const reply = await getJson(base, `/artist-search?name=${encodeURIComponent(name)}`);
  return reply.body || { ok: false, message: `连接器应答异常（HTTP ${reply.status}）` };
}

// 按连接器的规则拆分“艺人”字段：半角逗号与全角逗号分隔，去掉首尾空白，丢弃空项与重复项。
// “、”不是分隔符。
export function splitReleaseArtists(value) {
  const names = [];
  for (const piece of String(value ?? '').split(/[,，]/)) {
    const name = trimUnicode(piece);
    if (name && !names.includes(name)) names.push(name);
  }
  return names;
}

// 与连接器相同的空白定义（U+FEFF 与 U+200B 不算空白，这点与 String.prototype.trim 不同）。
const SPACE =
  '\\t\\n\\v\\f\\r\\x1c-\\x1f \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const TRIM_PATTERN = new RegExp(`^[${SPACE}]+|[${SPACE}]+$`, 'gu');
export function trimUnicode(text) {
  return String(text).replace(TRIM_PATTERN, '');
}

// 发送发行表单（异步模式）。onProgress(loaded, total) 来自浏览器自己的上传进度事件；
// onUploaded() 在请求体发送完毕时调用。结果为 {status, body}；网络层失败时抛出 ConnectorUnreachable。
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

// 轮询 GET /draft-status，直到任务成功或失败，返回最终的任务条目（含 "ok"）。
// 404（requestId 不存在，例如连接器重启过）作为失败返回。连续多次连不上时抛出 ConnectorUnreachable。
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

// 本次发行的 requestId：随机、唯一即可。
export function newRequestId() {
  return `norta-${crypto.randomUUID()}`;
}
