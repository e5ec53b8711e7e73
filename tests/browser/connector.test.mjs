// The client module (web/connector.js) under Node, against a scripted connector: what saveDraft
// says of the draft (draftSaved) for each way a save can end, and how it polls. Run with
// `make web-client-test`; the browser test drives the same module in Chromium end to end.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';

// The browser pieces the module uses: navigator.permissions, document's visibility, fetch and
// XMLHttpRequest. Every request is recorded; answers come from the script of the case.
const env = {
  permission: 'granted',
  requests: [],
  xhrs: [],
  // path → answer for GETs: {status, body} (body: object or raw text) or 'network'
  get: {},
  // GET /draft-status answers in order; the last one repeats
  polls: [],
  // what the fake connector does with the POST: a function of the FakeXhr
  post: () => {},
};
const doc = new EventTarget();
doc.visibilityState = 'visible';
Object.defineProperty(globalThis, 'document', { value: doc, configurable: true });
Object.defineProperty(globalThis, 'navigator', {
  value: { permissions: { query: async () => ({ state: env.permission }) } },
  configurable: true,
});

function reply(answer) {
  if (answer === 'network') throw new TypeError('Failed to fetch');
  const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
  return new Response(text, { status: answer.status ?? 200 });
}

globalThis.fetch = async (url, init = {}) => {
  const target = new URL(url);
  env.requests.push({ method: 'GET', url: target });
  if (init.signal?.aborted) throw new DOMException('aborted', 'AbortError');
  if (target.pathname === '/draft-status') {
    return reply(env.polls.length > 1 ? env.polls.shift() : env.polls[0]);
  }
  return reply(env.get[target.pathname] ?? { body: { ok: true } });
};

class FakeXhr extends EventTarget {
  upload = new EventTarget();
  status = 0;
  responseText = '';
  done = false;
  open(method, url) {
    this.url = new URL(url);
    env.requests.push({ method, url: this.url });
  }
  send(body) {
    this.body = body;
    env.xhrs.push(this);
    queueMicrotask(() => env.post(this));
  }
  abort() {
    this.end('abort');
  }
  progress(loaded, total) {
    this.upload.dispatchEvent(Object.assign(new Event('progress'), { loaded, total, lengthComputable: true }));
  }
  sent() {
    this.progress(100, 100);
    this.upload.dispatchEvent(new Event('load'));
  }
  answer(status, body) {
    if (this.done) return;
    this.status = status;
    this.responseText = typeof body === 'string' ? body : JSON.stringify(body);
    this.end('load');
  }
  end(type) {
    if (this.done) return;
    this.done = true;
    this.dispatchEvent(new Event(type));
  }
}
globalThis.XMLHttpRequest = FakeXhr;

const { DraftSaveError, connectorBase, saveDraft } = await import('../../web/connector.js');

const ACCEPTED = (xhr) => {
  xhr.sent();
  xhr.answer(202, { ok: true, status: 'processing', requestId: xhr.url.searchParams.get('requestId') });
};
const SUCCESS = { body: { status: 'success', ok: true, albumId: 310001 } };
const PROCESSING = (progress) => ({ body: { status: 'processing', ...(progress && { progress }) } });
const FAST = { pollIntervalMs: 1, maxPollIntervalMs: 2, hiddenPollIntervalMs: 1, maxPollFailures: 3 };

/** Runs one save; resolves to {albumId} or {error}, with the progress events it reported. */
async function run(options = {}) {
  const events = [];
  try {
    const result = await saveDraft(new FormData(), { ...FAST, onProgress: (e) => events.push(e), ...options });
    return { ...result, events };
  } catch (error) {
    assert.ok(error instanceof DraftSaveError, String(error?.stack ?? error));
    return { error, events };
  }
}

const posts = () => env.requests.filter((r) => r.method === 'POST');
const paths = () => env.requests.map((r) => `${r.method} ${r.url.pathname}`);

beforeEach(() => {
  env.permission = 'granted';
  env.requests = [];
  env.xhrs = [];
  env.get = {};
  env.polls = [SUCCESS];
  env.post = ACCEPTED;
  doc.visibilityState = 'visible';
});

describe('saveDraft: what a failure says of the draft', { timeout: 10000 }, () => {
  const errorEntry = (extra) => ({ body: { status: 'error', ok: false, message: '保存失败', error: {}, ...extra } });
  const CASES = [
    // Before the form is sent: never a draft, and no POST when a check fails.
    { name: 'permission denied', setup: () => (env.permission = 'denied'), reason: 'permission-denied', saved: false, posted: 0 },
    {
      name: 'Hikoon login expired',
      setup: () => (env.get['/health'] = { status: 503, body: { ok: false, hikoonConnected: false, message: '登录失效' } }),
      reason: 'hikoon-login',
      saved: false,
      posted: 0,
    },
    { name: 'connector not running', setup: () => (env.get['/'] = 'network'), reason: 'not-running', saved: false, posted: 0 },
    {
      name: 'connection broken while sending',
      setup: () => (env.post = (xhr) => (xhr.progress(10, 100), xhr.end('error'))),
      reason: 'upload-broken',
      saved: false,
    },
    {
      name: 'form refused (413) before it was sent whole',
      setup: () => (env.post = (xhr) => xhr.answer(413, { ok: false, message: '上传文件总大小超过 1 GB 限制' })),
      reason: 'refused',
      saved: false,
    },
    // Sent whole, but no 202 read: the job may run, the polls decide.
    {
      name: 'sent whole, no answer, the job ran and succeeded',
      setup: () => (env.post = (xhr) => (xhr.sent(), xhr.end('error'))),
      albumId: 310001,
    },
    {
      name: 'sent whole, no answer, the connector knows no such job',
      setup: () => {
        env.post = (xhr) => (xhr.sent(), xhr.end('error'));
        env.polls = [{ status: 404, body: { ok: false, message: 'requestId 不存在或已过期' } }];
      },
      reason: 'upload-broken',
      saved: false,
    },
    {
      name: 'sent whole, no answer, the connector stopped answering',
      setup: () => {
        env.post = (xhr) => (xhr.sent(), xhr.end('error'));
        env.polls = ['network'];
      },
      reason: 'polls-failed',
      saved: null,
    },
    // After the 202.
    {
      name: 'the job is unknown after its 202 (connector restarted)',
      setup: () => (env.polls = [PROCESSING(), { status: 404, body: { ok: false, message: 'x' } }]),
      reason: 'job-lost',
      saved: null,
    },
    {
      name: 'the polls keep failing',
      setup: () => (env.polls = [PROCESSING(), 'network']),
      reason: 'polls-failed',
      saved: null,
    },
    {
      name: 'the polls keep reading answers of no known form',
      setup: () => (env.polls = [{ status: 500, body: '<html>' }, { body: { status: 'weird' } }]),
      reason: 'bad-answer',
      saved: null,
    },
    {
      name: 'one unreadable poll, then the outcome',
      setup: () => (env.polls = [{ status: 200, body: 'not json' }, SUCCESS]),
      albumId: 310001,
    },
    {
      name: 'error entry: draft saved, with its id',
      setup: () => (env.polls = [errorEntry({ draftSaved: true, albumId: '310007' })]),
      reason: 'job-failed',
      saved: true,
      errorAlbumId: '310007',
    },
    { name: 'error entry: no draft', setup: () => (env.polls = [errorEntry({ draftSaved: false })]), reason: 'job-failed', saved: false },
    { name: 'error entry: unknown', setup: () => (env.polls = [errorEntry({ draftSaved: null })]), reason: 'job-failed', saved: null },
    {
      name: 'error entry: saved but without an id is no better than unknown',
      setup: () => (env.polls = [errorEntry({ draftSaved: true })]),
      reason: 'job-failed',
      saved: null,
    },
    // Connectors from before the draftSaved member.
    {
      name: 'older connector: album id in the message',
      setup: () => (env.polls = [errorEntry({ message: '授权信息回读验收失败（album_id=310003）：语言' })]),
      reason: 'job-failed',
      saved: true,
      errorAlbumId: '310003',
    },
    {
      name: 'older connector: the create call failed',
      setup: () => (env.polls = [errorEntry({ error: { interface: '创建专辑' } })]),
      reason: 'job-failed',
      saved: null,
    },
    {
      name: 'older connector: a failure before the create call',
      setup: () => (env.polls = [errorEntry({ error: { interface: 'POST /drafts' } })]),
      reason: 'job-failed',
      saved: false,
    },
  ];
  for (const c of CASES) {
    test(c.name, async () => {
      c.setup();
      const { albumId, error } = await run();
      if (c.albumId !== undefined) {
        assert.equal(error, undefined);
        assert.equal(albumId, c.albumId);
      } else {
        assert.ok(error, 'the save failed');
        assert.equal(error.reason, c.reason);
        assert.equal(error.draftSaved, c.saved);
        assert.equal(error.albumId, c.errorAlbumId);
        assert.match(error.message, /\p{Script=Han}/u, 'a Chinese message');
        assert.match(error.advice, c.saved === true ? /不要再次保存/ : c.saved === false ? /可以再次保存/ : /先在 Hikoon“待提交”/);
      }
      if (c.posted !== undefined) assert.equal(posts().length, c.posted);
    });
  }
});

describe('saveDraft: the protocol', { timeout: 10000 }, () => {
  test('checks, sends once with a fresh id, then reports the job until done', async () => {
    const progress = { phase: 'upload', file: 1, files: 2, bytesSent: 5, bytesTotal: 10 };
    env.polls = [PROCESSING(), PROCESSING(progress), SUCCESS];
    const first = await run({ port: 9123 });
    assert.equal(first.albumId, 310001);
    assert.deepEqual(paths().slice(0, 3), ['GET /', 'GET /health', 'POST /drafts']);
    assert.ok(env.requests.every((r) => r.url.host === '127.0.0.1:9123'));
    assert.deepEqual(
      first.events.map((e) => e.stage),
      ['checking', 'sending', 'sending', 'sent', 'job', 'job', 'job', 'done'],
    );
    assert.deepEqual(first.events.at(-2), { stage: 'job', requestId: first.requestId, progress });
    const polled = env.requests.filter((r) => r.url.pathname === '/draft-status');
    assert.ok(polled.every((r) => r.url.searchParams.get('requestId') === first.requestId));

    // Every save checks the login again and has an id of its own.
    env.requests = [];
    env.polls = [SUCCESS];
    const second = await run();
    assert.deepEqual(paths().slice(0, 3), ['GET /', 'GET /health', 'POST /drafts']);
    assert.ok(env.requests.every((r) => r.url.host === '127.0.0.1:8765'), 'port 8765 by default');
    assert.notEqual(second.requestId, first.requestId);
    assert.equal(posts()[0].url.searchParams.get('requestId'), second.requestId);
  });

  test('the signal cancels while sending, and no longer once the form is sent', async () => {
    const controller = new AbortController();
    env.post = (xhr) => {
      xhr.progress(10, 100);
      controller.abort();
    };
    const cancelled = await run({ signal: controller.signal });
    assert.equal(cancelled.error.reason, 'cancelled');
    assert.equal(cancelled.error.draftSaved, false);

    const late = new AbortController();
    env.post = (xhr) => {
      xhr.sent();
      late.abort();
      ACCEPTED(xhr);
    };
    const saved = await run({ signal: late.signal });
    assert.equal(saved.albumId, 310001, 'aborting after the form was sent does not stop the save');
  });

  test('a job whose progress stops changing is given up as unknown', async () => {
    env.polls = [PROCESSING({ phase: 'create', bytesSent: 1, bytesTotal: 1 })];
    const { error } = await run({ jobStallMs: 5 });
    assert.equal(error.reason, 'job-stalled');
    assert.equal(error.draftSaved, null);
  });

  test('a hidden tab polls slowly, and at once when it is shown again', async () => {
    doc.visibilityState = 'hidden';
    env.polls = [PROCESSING(), SUCCESS];
    // The save is waiting between polls once it listens for the tab being shown.
    const waiting = new Promise((resolve) => {
      doc.addEventListener = (type, listener) => {
        EventTarget.prototype.addEventListener.call(doc, type, listener);
        if (type === 'visibilitychange') resolve();
      };
    });
    try {
      const saving = run({ hiddenPollIntervalMs: 20000 });
      await waiting;
      doc.visibilityState = 'visible';
      doc.dispatchEvent(new Event('visibilitychange'));
      assert.equal((await saving).albumId, 310001);
    } finally {
      delete doc.addEventListener;
    }
  });

  test('the connector address is always 127.0.0.1 with a valid port', () => {
    assert.equal(connectorBase(), 'http://127.0.0.1:8765');
    assert.equal(connectorBase({ port: 1 }), 'http://127.0.0.1:1');
    for (const port of [0, 65536, 8765.5, NaN]) assert.throws(() => connectorBase({ port }), RangeError);
  });
});
