// @ts-check
// The demo page: checks the connector, searches and confirms artists, builds the release form and
// saves it through the client module (connector.js), which does every call to the connector.
import {
  ConnectorUnreachable,
  DraftSaveError,
  MAX_UPLOAD_BYTES,
  checkConnector,
  connectorAlive,
  connectorBase,
  diagnoseUnreachable,
  loopbackPermissionStatus,
  saveDraft,
  searchArtists,
  splitReleaseArtists,
} from './connector.js';

/**
 * @typedef {import('./connector.js').CheckResult} CheckResult
 * @typedef {import('./connector.js').JobProgress} JobProgress
 * @typedef {import('./connector.js').SaveProgress} SaveProgress
 * @typedef {import('./connector.js').SingerValue} SingerValue
 * @typedef {{status: 'idle' | 'searching' | 'done' | 'failed', candidates: SingerValue[],
 *   pick?: SingerValue, message?: string}} ArtistEntry
 * @typedef {'idle' | 'checking' | import('./connector.js').CheckKind} ConnectorState
 */

// The demo's own choice of port: ?connectorPort=N names another loopback port (the browser test
// runs the connector on a free one). The client module never reads the page's address.
function demoPort() {
  const text = new URLSearchParams(location.search).get('connectorPort');
  const port = Number(text);
  return text !== null && /^[0-9]{1,5}$/.test(text) && port >= 1 && port <= 65535 ? port : undefined;
}
const connector = { port: demoPort() };
const base = connectorBase(connector);

/**
 * @param {string} id
 * @returns {HTMLElement}
 */
function $(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`the page has no #${id}`);
  return element;
}
/** @param {string} id */
const button = (id) => /** @type {HTMLButtonElement} */ ($(id));
const form = /** @type {HTMLFormElement} */ ($('release-form'));
/**
 * A control of the release form (an input, select or textarea: all have value).
 * @param {string} name
 * @returns {HTMLInputElement}
 */
const field = (name) => /** @type {HTMLInputElement} */ (form.elements.namedItem(name));

const state = {
  /** @type {ConnectorState} */
  connector: 'idle',
  permission: 'unknown',
  /** @type {Map<string, ArtistEntry>} performer → search state and pick */
  artists: new Map(),
  saving: false,
  // True once the connector has answered this page: from then on a failed request is a broken
  // connection or a stopped connector, never a refused origin.
  answered: false,
  // Set after a save whose draft exists or may exist: Save stays locked until the user has looked
  // at Hikoon's 待提交 list.
  mustReview: false,
  // Set after a successful save: Save stays locked until the release changes, so that a second
  // click makes no second draft.
  savedUnchanged: false,
  /** @type {AbortController | null} the save that may still be cancelled */
  upload: null,
};

// The text fields the user types, in the connector's order; the page adds selectedArtists,
// audioCount and languages after them.
const TEXT_FIELDS = [
  'songName',
  'albumName',
  'artist',
  'subtitle',
  'brand',
  'lyricist',
  'composer',
  'issueRemark',
  'lyricsMode',
];

/** @type {Record<string, string>} */
const PERMISSION_TEXT = {
  granted: '已允许',
  prompt: '尚未决定（检查连接器时浏览器会询问）',
  denied: '已拒绝',
  unsupported: '浏览器未提供此权限（无需授权或无法查询）',
  unknown: '查询中…',
};

/** @type {Record<ConnectorState, string>} */
const CONNECTOR_TEXT = {
  idle: '尚未检查',
  checking: '检查中…',
  ready: '已连接，Hikoon 登录有效',
  'hikoon-login': 'Hikoon 登录已失效',
  'permission-denied': '浏览器拒绝了本机访问',
  'origin-refused': '连接器拒绝了本页来源',
  'not-running': '连接器未运行',
  timeout: '连接器应答超时',
  unexpected: '连接器应答异常',
};

function pageIsLoopback() {
  return ['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname);
}

/**
 * @param {CheckResult} result
 * @returns {[string, string]}
 */
function helpFor(result) {
  switch (result.kind) {
    case 'not-running':
      return [
        '没有连接到本机连接器',
        `${base} 上没有连接器应答。请打开“Norta Hikoon 连接器”窗口，粘贴 Hikoon Cookie 并点击“保存并启动连接器”，然后点击“检查连接器”。`,
      ];
    case 'permission-denied':
      return [
        '浏览器不允许本页访问本机连接器',
        '本页需要“访问此设备上的其他应用和服务”权限。请点击地址栏左侧的网站信息图标，打开“网站设置”，把该项改为“允许”，刷新页面后再点击“检查连接器”。',
      ];
    case 'origin-refused':
      return [
        '连接器不接受来自本页来源的请求',
        `本页来源 ${location.origin} 不在连接器允许的网页来源之列。请从 Norta 的正式网址打开本页，或换用与本网址配套的连接器版本。`,
      ];
    case 'timeout':
      return [
        '连接器没有及时应答',
        '浏览器若询问“访问此设备上的其他应用和服务”，请选择“允许”；否则可能是 Hikoon 响应缓慢。请稍后再点击“检查连接器”。',
      ];
    case 'hikoon-login':
      return [
        'Hikoon 登录已失效或 Hikoon 暂时不可用',
        '请在浏览器中重新登录 Hikoon，导出新的 Cookie，粘贴到连接器窗口并保存（装有 Norta 登录同步扩展时会自动更新），然后重新检查。',
      ];
    default:
      return ['连接器应答异常', '请确认连接器是最新版本，然后重新检查。'];
  }
}

/** @param {string} value */
function showPermission(value) {
  state.permission = value;
  // Loopback to loopback is not gated, whatever state the browser reports.
  $('permission-state').textContent = pageIsLoopback()
    ? '不需要（本页来自本机地址）'
    : (PERMISSION_TEXT[value] ?? value);
  $('permission-state').dataset.state = value;
}

/** @param {CheckResult | {kind: 'checking' | 'idle', message?: undefined, permission?: undefined}} result */
function showConnector(result) {
  state.connector = result.kind;
  if (result.kind === 'ready' || result.kind === 'hikoon-login') state.answered = true;
  const pill = $('connector-state');
  pill.textContent = CONNECTOR_TEXT[result.kind] ?? result.kind;
  pill.dataset.state = result.kind;
  const help = $('connector-help');
  if (result.kind === 'ready' || result.kind === 'checking' || result.kind === 'idle') {
    help.hidden = true;
  } else {
    const [title, text] = helpFor(/** @type {CheckResult} */ (result));
    $('connector-help-title').textContent = title;
    $('connector-help-text').textContent = text;
    $('connector-help-detail').textContent = result.message ? `连接器说明：${result.message}` : '';
    $('connector-help-detail').hidden = !result.message;
    help.hidden = false;
    help.dataset.kind = result.kind;
  }
  if (result.permission) showPermission(result.permission);
  refresh();
}

// After a request got no answer: before the connector ever answered this page, diagnose; after,
// only ask whether it still runs (GET "/"), since the origin was shown to work.
async function afterLostAnswer() {
  if (!state.answered) {
    showConnector(await diagnoseUnreachable(connector));
    return;
  }
  if (!(await connectorAlive(connector))) showConnector({ kind: 'not-running' });
}

async function runCheck() {
  button('check-button').disabled = true;
  showConnector({ kind: 'checking' });
  try {
    showConnector(await checkConnector(connector));
  } finally {
    button('check-button').disabled = false;
  }
}

// -- Artists

function performerNames() {
  return splitReleaseArtists(field('artist').value);
}

function syncArtists() {
  const names = performerNames();
  for (const name of [...state.artists.keys()]) {
    if (!names.includes(name)) state.artists.delete(name);
  }
  for (const name of names) {
    if (!state.artists.has(name)) state.artists.set(name, { status: 'idle', candidates: [] });
  }
  renderArtists();
}

/** @param {SingerValue} candidate */
function fanText(candidate) {
  const parts = [];
  const fans = [
    ['QQ 音乐粉丝', candidate.qq_music_fans],
    ['酷狗粉丝', candidate.kugou_fans],
    ['抖音粉丝', candidate.douyin_fans],
  ];
  for (const [label, value] of fans) {
    if (value !== null && value !== undefined && value !== '' && value !== 0) {
      parts.push(`${label} ${value}`);
    }
  }
  return parts.join(' · ');
}

/** @param {SingerValue} candidate */
function homepageLinks(candidate) {
  const links = [
    ['QQ 音乐', candidate.qq_music_homepage],
    ['网易云', candidate.wangyi_homepage],
    ['抖音', candidate.douyin_homepage],
    ['汽水', candidate.qishui_homepage],
    ['酷狗', candidate.kugou_homepage],
  ];
  const out = [];
  for (const [label, url] of links) {
    if (typeof url === 'string' && /^https:\/\//.test(url)) {
      const a = document.createElement('a');
      a.href = url;
      a.textContent = String(label);
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      out.push(a);
    }
  }
  return out;
}

/** The release changed: a saved one may be saved again. */
function releaseChanged() {
  state.savedUnchanged = false;
  refresh();
}

function renderArtists() {
  const box = $('artist-picks');
  box.replaceChildren();
  if (state.artists.size === 0) {
    const p = document.createElement('p');
    p.className = 'note';
    p.textContent = '先在“艺人”一栏填写表演者。';
    box.append(p);
    refresh();
    return;
  }
  let index = 0;
  for (const [name, entry] of state.artists) {
    const group = document.createElement('fieldset');
    group.className = 'performer';
    group.dataset.performer = name;
    const legend = document.createElement('legend');
    legend.textContent = name;
    const badge = document.createElement('span');
    badge.className = entry.pick ? 'badge ok' : 'badge';
    badge.textContent = entry.pick ? `已确认 ID ${entry.pick.singer_id}` : '待确认';
    legend.append(' ', badge);
    group.append(legend);

    if (entry.status === 'idle' || entry.status === 'searching') {
      const p = document.createElement('p');
      p.className = 'note';
      p.textContent = entry.status === 'searching' ? '查找中…' : '尚未查找。';
      group.append(p);
    } else if (entry.status === 'failed') {
      const p = document.createElement('p');
      p.className = 'error-text';
      p.textContent = entry.message ?? '';
      group.append(p);
    } else if (entry.candidates.length === 0) {
      const p = document.createElement('p');
      p.className = 'error-text';
      p.textContent = 'Hikoon 中没有找到这位艺人，请检查名字，或先在 Hikoon 中建立艺人资料。';
      group.append(p);
    } else {
      const list = document.createElement('div');
      list.className = 'candidates';
      entry.candidates.forEach((candidate, i) => {
        const label = document.createElement('label');
        label.className = 'candidate';
        const radio = document.createElement('input');
        radio.type = 'radio';
        radio.name = `pick-${index}`;
        radio.value = String(i);
        radio.checked = entry.pick === candidate;
        // Only the badge and the checklist change: the list stays, and so does keyboard focus.
        radio.addEventListener('change', () => {
          entry.pick = candidate;
          badge.className = 'badge ok';
          badge.textContent = `已确认 ID ${candidate.singer_id}`;
          releaseChanged();
        });
        const avatar = document.createElement('span');
        avatar.className = 'avatar';
        avatar.textContent = Array.from(candidate.singer_name || name)[0] || '?';
        const info = document.createElement('span');
        info.className = 'info';
        const title = document.createElement('strong');
        title.textContent = candidate.singer_name;
        const id = document.createElement('span');
        id.className = 'id';
        id.textContent = `Hikoon ID ${candidate.singer_id}`;
        const fans = document.createElement('span');
        fans.className = 'fans';
        fans.textContent = fanText(candidate);
        const links = document.createElement('span');
        links.className = 'links';
        links.append(...homepageLinks(candidate));
        info.append(title, id, fans, links);
        label.append(radio, avatar, info);
        list.append(label);
      });
      group.append(list);
    }
    box.append(group);
    index += 1;
  }
  refresh();
}

async function runSearch() {
  syncArtists();
  if (state.artists.size === 0) return;
  button('search-button').disabled = true;
  $('search-state').textContent = '';
  try {
    for (const [name, entry] of state.artists) {
      entry.status = 'searching';
      renderArtists();
      try {
        const answer = await searchArtists(name, connector);
        if (answer.ok === true) {
          const previous = entry.pick;
          entry.candidates = answer.candidates;
          entry.pick = entry.candidates.find(
            (c) => previous && String(c.singer_id) === String(previous.singer_id),
          );
          entry.status = 'done';
        } else {
          entry.status = 'failed';
          entry.message = answer.message || '艺人查询失败';
        }
      } catch (error) {
        if (!(error instanceof ConnectorUnreachable)) throw error;
        entry.status = 'failed';
        entry.message = error.timedOut ? '艺人查询超时，请稍后重试。' : '无法连接本机连接器。';
        if (!error.timedOut) await afterLostAnswer();
      }
      renderArtists();
    }
  } finally {
    button('search-button').disabled = false;
  }
}

// "selectedArtists": one object per performer, "requested_name" as written in the artist field,
// then every member of the chosen candidate.
function selectedArtistsJson() {
  const picks = [];
  for (const [name, entry] of state.artists) {
    if (entry.pick) picks.push({ requested_name: name, ...entry.pick });
  }
  return JSON.stringify(picks);
}

// -- Form

/** @param {string} name */
function files(name) {
  return Array.from(field(name).files ?? []);
}

/** @param {number} bytes */
function formatBytes(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

function totalFileBytes() {
  let total = 0;
  for (const name of ['audio', 'cover', 'lyrics', 'contract']) {
    for (const file of files(name)) total += file.size;
  }
  return total;
}

/**
 * An upper bound of the body that buildFormData makes, as the connector counts it against its
 * 1 GiB limit: the files, the text fields in UTF-8 (a line break may go as CR LF), and each part's
 * framing with its names.
 * @returns {number}
 */
function formBodyBound() {
  const utf8 = new TextEncoder();
  /** @param {string} text */
  const bytes = (text) => utf8.encode(text).length + (text.match(/\n/g)?.length ?? 0);
  const PART_FRAMING = 256; // boundary, Content-Disposition and Content-Type lines
  let total = PART_FRAMING; // the closing boundary
  for (const [, value] of buildFormData()) {
    total += PART_FRAMING;
    total += typeof value === 'string' ? bytes(value) : value.size + 3 * bytes(value.name);
  }
  return total;
}

function buildFormData() {
  const data = new FormData();
  for (const name of TEXT_FIELDS) data.append(name, field(name).value);
  data.append('selectedArtists', selectedArtistsJson());
  data.append('audioCount', String(files('audio').length));
  data.append('languages', field('languages').value);
  for (const file of files('audio')) data.append('audio', file, file.name);
  for (const name of ['cover', 'lyrics', 'contract']) {
    const [file] = files(name);
    if (file) data.append(name, file, file.name);
  }
  return data;
}

/** @returns {[string, boolean][]} */
function checklistItems() {
  const names = performerNames();
  const body = formBodyBound();
  return [
    ['连接器已就绪', state.connector === 'ready'],
    ['已填写歌名与艺人', field('songName').value.trim() !== '' && names.length > 0],
    ['已选择音频', files('audio').length > 0],
    ['已选择封面', files('cover').length > 0],
    ['已选择授权合同', files('contract').length > 0],
    [
      '每位表演者都已确认 Hikoon 艺人',
      names.length > 0 && names.every((n) => state.artists.get(n)?.pick),
    ],
    [`素材与表单总大小不超过 1 GB（当前约 ${formatBytes(body)}）`, body <= MAX_UPLOAD_BYTES],
    ...(state.mustReview
      ? /** @type {[string, boolean][]} */ ([['已在 Hikoon“待提交”中核对上一次保存', false]])
      : []),
    ...(state.savedUnchanged
      ? /** @type {[string, boolean][]} */ ([['这份发行已经保存；修改后才能再次保存', false]])
      : []),
  ];
}

function refresh() {
  const items = checklistItems();
  const list = $('checklist');
  list.replaceChildren(
    ...items.map(([text, done]) => {
      const li = document.createElement('li');
      li.className = done ? 'done' : 'todo';
      li.textContent = text;
      return li;
    }),
  );
  const blocked = state.saving || !items.every(([, done]) => done);
  button('save-button').disabled = blocked;
  button('save-again-button').disabled = blocked;

  const audio = files('audio');
  const parts = [];
  if (audio.length) parts.push(`音频 ${audio.length} 个`);
  for (const [name, label] of [
    ['cover', '封面'],
    ['lyrics', '歌词'],
    ['contract', '合同'],
  ]) {
    if (files(name).length) parts.push(label);
  }
  $('files-summary').textContent = parts.length
    ? `已选择：${parts.join('、')}，共 ${formatBytes(totalFileBytes())}。`
    : '尚未选择文件。';
  // Each audio file becomes one song, in this order; titles and versions come from the names.
  const audioList = $('audio-list');
  audioList.hidden = audio.length === 0;
  audioList.replaceChildren(
    ...audio.map((file) => {
      const li = document.createElement('li');
      li.textContent = `${file.name}（${formatBytes(file.size)}）`;
      return li;
    }),
  );
}

// -- Saving

/**
 * @param {number} fraction
 * @param {string} text
 */
function showProgress(fraction, text) {
  $('progress').hidden = false;
  const percent = Math.round(fraction * 100);
  $('progress-fill').style.width = `${percent}%`;
  $('progress-bar').setAttribute('aria-valuenow', String(percent));
  $('progress-bar').setAttribute('aria-valuetext', text);
  $('progress-text').textContent = text;
  $('stage-upload').dataset.done = String(percent === 100);
}

/** @type {Record<string, string>} */
const PHASE_TEXT = {
  login: '登录 Hikoon，核对所属艺人',
  upload: '上传到 Hikoon 存储',
  template: '读取草稿模板',
  create: '创建草稿',
  update: '写入素材、权利与歌曲',
  verify: '回读校验草稿',
};

/**
 * The connector's own progress (the job entry's "progress" member), the second stage.
 * @param {JobProgress | null} progress
 * @param {number} seconds
 */
function showJobProgress(progress, seconds) {
  const stage = $('stage-job');
  stage.hidden = false;
  const bar = $('job-bar');
  let text = `连接器正在处理…（已用 ${seconds} 秒）`;
  if (progress) {
    const total = Number(progress.bytesTotal) || 0;
    const sent = Number(progress.bytesSent) || 0;
    const fraction = total > 0 ? Math.min(sent / total, 1) : 0;
    const percent = Math.round(fraction * 100);
    $('job-fill').style.width = `${percent}%`;
    bar.setAttribute('aria-valuenow', String(percent));
    const phase = PHASE_TEXT[progress.phase] ?? String(progress.phase ?? '');
    text =
      progress.phase === 'upload'
        ? `${phase}：第 ${progress.file}/${progress.files} 个文件，${formatBytes(sent)} / ${formatBytes(total)}（${percent}%）`
        : `${phase}…（素材 ${formatBytes(sent)} / ${formatBytes(total)} 已上传）`;
    text += `，已用 ${seconds} 秒`;
    stage.dataset.phase = progress.phase;
  }
  bar.setAttribute('aria-valuetext', text);
  $('job-text').textContent = text;
}

// What became of the draft, as the result shows it: "exists", "not-made" or "unknown".
/** @param {boolean | null} draftSaved */
const fateOf = (draftSaved) =>
  draftSaved === true ? 'exists' : draftSaved === false ? 'not-made' : 'unknown';

/**
 * @param {string} kind what happened (data-kind)
 * @param {string} title
 * @param {string} text
 * @param {string[]} [steps]
 * @param {DraftSaveError} [failure] a failed save: its draft's fate is shown below the steps
 */
function showResult(kind, title, text, steps = [], failure) {
  const box = $('result');
  box.hidden = false;
  box.dataset.ok = kind === 'success' ? 'true' : 'false';
  box.dataset.kind = kind;
  $('result-title').textContent = title;
  $('result-text').textContent = text;
  $('result-steps').replaceChildren(
    ...steps.map((step) => {
      const li = document.createElement('li');
      li.textContent = step;
      return li;
    }),
  );
  $('result-steps').hidden = steps.length === 0;
  const fate = failure ? fateOf(failure.draftSaved) : null;
  if (fate) box.dataset.draft = fate;
  else delete box.dataset.draft;
  $('draft-exists').hidden = fate !== 'exists';
  $('draft-not-made').hidden = fate !== 'not-made';
  $('draft-unknown').hidden = fate !== 'unknown';
  if (failure && fate) {
    $(`draft-${fate}-text`).textContent = failure.advice;
    $('draft-album-id').textContent = String(failure.albumId ?? '');
  }
  $('resume-button').hidden = !state.mustReview;
}

/** @param {BeforeUnloadEvent} event */
function warnUnload(event) {
  event.preventDefault();
  event.returnValue = '';
}

/** The form has left the browser: the connector finishes the save, whatever the page does. */
function showFinishing() {
  state.upload = null;
  $('cancel-button').hidden = true;
  $('finishing-notice').hidden = false;
}

/**
 * Shows a failed save: what happened, and what became of the draft.
 * @param {DraftSaveError} failure
 */
function showFailure(failure) {
  if (failure.draftSaved !== false) state.mustReview = true;
  if (failure.check) showConnector(failure.check);
  else if (failure.connectorRunning === false) showConnector({ kind: 'not-running' });
  switch (failure.reason) {
    case 'cancelled':
      $('progress-text').textContent = '上传已取消。';
      showResult(
        'cancelled',
        '已取消上传',
        '这次上传没有完成，连接器没有开始保存，Hikoon 中不会出现草稿。',
        [],
        failure,
      );
      return;
    case 'upload-stalled':
    case 'upload-broken':
      $('progress-text').textContent = '上传中断。';
      // The connector never took the form: no job ran, whatever the polls showed meanwhile.
      $('stage-job').hidden = true;
      showResult(
        'network',
        failure.message,
        '连接器没有收到完整的发行，这次没有创建草稿。',
        [
          failure.connectorRunning
            ? '连接器仍在运行。'
            : '连接器已停止：请打开“Norta Hikoon 连接器”窗口并点击“保存并启动连接器”。',
          '确认素材文件在上传期间没有被移动或修改，总大小不超过 1 GB。',
          '点击“检查连接器”，就绪后再点击“保存为 Hikoon 草稿”。',
        ],
        failure,
      );
      return;
    case 'refused':
      $('progress-text').textContent = '连接器没有接受这次发行。';
      showResult('refused', '连接器没有接受这次发行', failure.message, [], failure);
      return;
    case 'job-failed':
      $('job-text').textContent = '连接器已结束这次保存，但没有成功。';
      if (failure.draftSaved === true) {
        showResult('exists', '草稿已创建，但没有全部保存成功', failure.message, [], failure);
      } else if (failure.draftSaved === false) {
        showResult('failed', '保存草稿失败', failure.message, [], failure);
      } else {
        showResult('unknown', '草稿可能已经创建', failure.message, [], failure);
      }
      return;
    case 'job-lost':
    case 'polls-failed':
    case 'bad-answer':
    case 'job-stalled':
      $('job-text').textContent = '无法再得知连接器的进度。';
      showResult(
        'lost',
        '草稿可能已经创建',
        failure.message,
        failure.connectorRunning === false
          ? ['连接器已停止：请打开“Norta Hikoon 连接器”窗口并点击“保存并启动连接器”，再到 Hikoon“待提交”中查看。']
          : [],
        failure,
      );
      return;
    default:
      // The checks before the upload: the connector section says what to do.
      showResult(
        'connector',
        '保存前检查连接器未通过',
        failure.message,
        ['按“本机连接器”一栏的说明处理，就绪后再点击“保存为 Hikoon 草稿”。'],
        failure,
      );
  }
}

async function save() {
  if (state.saving) return; // a second click before the first one's work began
  state.saving = true;
  refresh();
  form.inert = true;
  $('result').hidden = true;
  $('stage-job').hidden = true;
  $('finishing-notice').hidden = true;
  $('job-fill').style.width = '0%';
  window.addEventListener('beforeunload', warnUnload);
  const started = Date.now();
  const upload = new AbortController();
  state.upload = upload;
  $('cancel-button').hidden = false;
  /** @param {JobProgress | null} progress */
  const tick = (progress) => showJobProgress(progress, Math.round((Date.now() - started) / 1000));
  try {
    showProgress(0, '正在检查连接器…');
    const { albumId } = await saveDraft(buildFormData(), {
      port: connector.port,
      signal: upload.signal,
      onProgress(event) {
        switch (event.stage) {
          case 'checking':
            break;
          case 'sending': {
            // The checks passed: the connector runs and the Hikoon login works.
            if (state.connector !== 'ready') showConnector({ kind: 'ready' });
            const { loaded, total } = event;
            const fraction = total ? loaded / total : 0;
            const amount = total
              ? `${formatBytes(loaded)} / ${formatBytes(total)}（${Math.round(fraction * 100)}%）`
              : formatBytes(loaded);
            showProgress(fraction, `正在上传 ${amount}`);
            break;
          }
          case 'sent':
            showProgress(1, '上传完成，等待连接器确认…');
            showFinishing();
            break;
          case 'job':
            if ($('stage-job').hidden) showProgress(1, '连接器已收到全部素材。');
            tick(event.progress);
            break;
          case 'done':
            break;
        }
      },
    });
    state.savedUnchanged = true;
    showProgress(1, '完成。');
    $('stage-job').dataset.done = 'true';
    $('job-fill').style.width = '100%';
    $('job-bar').setAttribute('aria-valuenow', '100');
    $('job-text').textContent = '素材已全部上传，草稿已创建并通过回读校验。';
    showResult(
      'success',
      `草稿已保存，Hikoon 专辑 ID：${albumId}`,
      '草稿已在 Hikoon 的“待提交”列表中。请在 Hikoon 中核对后自行提交审核。',
    );
  } catch (error) {
    if (!(error instanceof DraftSaveError)) throw error;
    showFailure(error);
  } finally {
    window.removeEventListener('beforeunload', warnUnload);
    state.upload = null;
    $('cancel-button').hidden = true;
    $('finishing-notice').hidden = true;
    state.saving = false;
    form.inert = false;
    refresh();
  }
}

// -- Start

async function start() {
  $('connector-address').textContent = base;
  // The result's links to Hikoon's 待提交 list are the page's Hikoon link.
  const hikoon = /** @type {HTMLAnchorElement} */ ($('hikoon-home')).href;
  for (const id of ['draft-link', 'draft-unknown-link']) {
    /** @type {HTMLAnchorElement} */ ($(id)).href = hikoon;
  }
  const status = await loopbackPermissionStatus();
  showPermission(status ? status.state : 'unsupported');
  if (status) status.addEventListener('change', () => showPermission(status.state));

  button('check-button').addEventListener('click', runCheck);
  button('search-button').addEventListener('click', runSearch);
  button('save-button').addEventListener('click', save);
  button('save-again-button').addEventListener('click', save);
  button('cancel-button').addEventListener('click', () => state.upload?.abort());
  button('resume-button').addEventListener('click', () => {
    state.mustReview = false;
    $('resume-button').hidden = true;
    refresh();
  });
  form.addEventListener('submit', (event) => event.preventDefault());
  form.addEventListener('input', releaseChanged);
  form.addEventListener('change', releaseChanged);
  field('artist').addEventListener('input', syncArtists);
  syncArtists();

  // Check at once when the permission is granted or the page is on loopback; otherwise wait for
  // a click, so that the browser's prompt follows a user's action.
  if (pageIsLoopback() || state.permission === 'granted') await runCheck();
  document.body.dataset.ready = 'true';
}

start();
