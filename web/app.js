// The demo page: checks the connector, searches and confirms artists, builds the release form,
// uploads it and polls the job.
import {
  ConnectorUnreachable,
  MAX_UPLOAD_BYTES,
  checkConnector,
  connectorBase,
  diagnoseUnreachable,
  loopbackPermissionStatus,
  newRequestId,
  pollDraftStatus,
  searchArtists,
  sendDraft,
  splitReleaseArtists,
} from './connector.js';

const base = connectorBase();
const $ = (id) => document.getElementById(id);
const form = $('release-form');

const state = {
  connector: 'idle', // idle | checking | a kind of checkConnector's result
  permission: 'unknown',
  // performer → {status: 'idle'|'searching'|'done'|'failed', candidates, pick, message}
  artists: new Map(),
  saving: false,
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

const PERMISSION_TEXT = {
  granted: '已允许',
  prompt: '尚未决定（检查连接器时浏览器会询问）',
  denied: '已拒绝',
  unsupported: '浏览器未提供此权限（无需授权或无法查询）',
  unknown: '查询中…',
};

const CONNECTOR_TEXT = {
  idle: '尚未检查',
  checking: '检查中…',
  ready: '已连接，Hikoon 登录有效',
  'hikoon-login': 'Hikoon 登录已失效',
  'permission-denied': '浏览器拒绝了本机访问',
  'origin-refused': '连接器拒绝了本页来源',
  'not-running': '连接器未运行',
  unexpected: '连接器应答异常',
};

function pageIsLoopback() {
  return ['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname);
}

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
    case 'hikoon-login':
      return [
        'Hikoon 登录已失效或 Hikoon 暂时不可用',
        '请在浏览器中重新登录 Hikoon，导出新的 Cookie，粘贴到连接器窗口并保存（装有 Norta 登录同步扩展时会自动更新），然后重新检查。',
      ];
    default:
      return ['连接器应答异常', '请确认连接器是最新版本，然后重新检查。'];
  }
}

function showPermission(value) {
  state.permission = value;
  // Loopback to loopback is not gated, whatever state the browser reports.
  $('permission-state').textContent = pageIsLoopback()
    ? '不需要（本页来自本机地址）'
    : (PERMISSION_TEXT[value] ?? value);
  $('permission-state').dataset.state = value;
}

function showConnector(result) {
  state.connector = result.kind;
  const pill = $('connector-state');
  pill.textContent = CONNECTOR_TEXT[result.kind] ?? result.kind;
  pill.dataset.state = result.kind;
  const help = $('connector-help');
  if (result.kind === 'ready' || result.kind === 'checking' || result.kind === 'idle') {
    help.hidden = true;
  } else {
    const [title, text] = helpFor(result);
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

async function runCheck() {
  $('check-button').disabled = true;
  showConnector({ kind: 'checking' });
  try {
    showConnector(await checkConnector(base));
  } finally {
    $('check-button').disabled = false;
  }
}

// -- Artists

function performerNames() {
  return splitReleaseArtists(form.elements.artist.value);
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
      a.textContent = label;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      out.push(a);
    }
  }
  return out;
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
      p.textContent = entry.message;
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
        radio.addEventListener('change', () => {
          entry.pick = candidate;
          renderArtists();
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
  $('search-button').disabled = true;
  $('search-state').textContent = '';
  try {
    for (const [name, entry] of state.artists) {
      entry.status = 'searching';
      renderArtists();
      try {
        const answer = await searchArtists(base, name);
        if (answer.ok === true) {
          const previous = entry.pick;
          entry.candidates = Array.isArray(answer.candidates) ? answer.candidates : [];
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
        entry.message = '无法连接本机连接器。';
        showConnector(await diagnoseUnreachable(base));
      }
      renderArtists();
    }
  } finally {
    $('search-button').disabled = false;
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

function files(name) {
  return Array.from(form.elements[name].files ?? []);
}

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

function buildFormData() {
  const data = new FormData();
  for (const name of TEXT_FIELDS) data.append(name, form.elements[name].value);
  data.append('selectedArtists', selectedArtistsJson());
  data.append('audioCount', String(files('audio').length));
  data.append('languages', form.elements.languages.value);
  for (const file of files('audio')) data.append('audio', file, file.name);
  for (const name of ['cover', 'lyrics', 'contract']) {
    const [file] = files(name);
    if (file) data.append(name, file, file.name);
  }
  return data;
}

function checklistItems() {
  const names = performerNames();
  const total = totalFileBytes();
  return [
    ['连接器已就绪', state.connector === 'ready'],
    ['已填写歌名与艺人', form.elements.songName.value.trim() !== '' && names.length > 0],
    ['已选择音频', files('audio').length > 0],
    ['已选择封面', files('cover').length > 0],
    ['已选择授权合同', files('contract').length > 0],
    [
      '每位表演者都已确认 Hikoon 艺人',
      names.length > 0 && names.every((n) => state.artists.get(n)?.pick),
    ],
    [`文件总大小不超过 1 GB（当前 ${formatBytes(total)}）`, total + 65536 <= MAX_UPLOAD_BYTES],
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
  $('save-button').disabled = state.saving || !items.every(([, done]) => done);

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

function showProgress(fraction, text) {
  $('progress').hidden = false;
  $('progress-fill').style.width = `${Math.round(fraction * 100)}%`;
  $('progress-text').textContent = text;
}

function showResult(ok, title, text) {
  const box = $('result');
  box.hidden = false;
  box.dataset.ok = ok ? 'true' : 'false';
  $('result-title').textContent = title;
  $('result-text').textContent = text;
}

async function save() {
  state.saving = true;
  refresh();
  form.inert = true;
  $('result').hidden = true;
  const requestId = newRequestId();
  const started = Date.now();
  try {
    showProgress(0, '正在上传…');
    const reply = await sendDraft(base, buildFormData(), requestId, {
      onProgress(loaded, total) {
        const fraction = total ? loaded / total : 0;
        const amount = total
          ? `${formatBytes(loaded)} / ${formatBytes(total)}（${Math.round(fraction * 100)}%）`
          : formatBytes(loaded);
        showProgress(fraction, `正在上传 ${amount}`);
      },
      onUploaded() {
        showProgress(1, '上传完成，等待连接器确认…');
      },
    });
    const body = reply.body;
    if (!body || body.ok !== true) {
      showResult(false, '连接器没有接受这次发行', body?.message ?? `HTTP ${reply.status}`);
      return;
    }
    let outcome = body;
    if (body.status === 'processing') {
      const tick = () => {
        const seconds = Math.round((Date.now() - started) / 1000);
        showProgress(1, `连接器正在把素材传到 Hikoon 并创建、校验草稿…（已用 ${seconds} 秒）`);
      };
      tick();
      outcome = await pollDraftStatus(base, requestId, { onTick: tick });
    }
    if (outcome.ok === true) {
      showProgress(1, '完成。');
      showResult(
        true,
        `草稿已保存，Hikoon 专辑 ID：${outcome.albumId}`,
        '草稿已在 Hikoon 的“待提交”列表中。请在 Hikoon 中核对后自行提交审核。',
      );
    } else {
      showResult(false, '保存草稿失败', outcome.message ?? '未知错误');
    }
  } catch (error) {
    if (!(error instanceof ConnectorUnreachable)) throw error;
    const diagnosis = await diagnoseUnreachable(base);
    showConnector(diagnosis);
    showResult(false, '与连接器的连接中断', helpFor(diagnosis)[1]);
  } finally {
    state.saving = false;
    form.inert = false;
    refresh();
  }
}

// -- Start

async function start() {
  $('connector-address').textContent = base;
  const status = await loopbackPermissionStatus();
  showPermission(status ? status.state : 'unsupported');
  if (status) status.addEventListener('change', () => showPermission(status.state));

  $('check-button').addEventListener('click', runCheck);
  $('search-button').addEventListener('click', runSearch);
  $('save-button').addEventListener('click', save);
  form.addEventListener('submit', (event) => event.preventDefault());
  form.addEventListener('input', refresh);
  form.addEventListener('change', refresh);
  form.elements.artist.addEventListener('input', syncArtists);
  syncArtists();

  // Check at once when the permission is granted or the page is on loopback; otherwise wait for
  // a click, so that the browser's prompt follows a user's action.
  if (pageIsLoopback() || state.permission === 'granted') await runCheck();
  document.body.dataset.ready = 'true';
}

start();
