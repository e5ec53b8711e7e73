// The demo page (web/) in Debian's chromium, served over HTTPS from a public-looking origin,
// against the real connector and hikoon-sim (web-test-harness). Run with `make browser-check`.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  ARTIFACTS_DIR,
  FOREIGN_ORIGIN,
  RELEASE,
  closedPort,
  fillRelease,
  launchChromium,
  openPage,
  startHarness,
  tempDir,
  wav,
} from './support.mjs';

describe('demo page', { timeout: 180000 }, () => {
  let dir;
  let harness;
  let browser;

  before(async () => {
    dir = tempDir('norta-web-test-');
    harness = await startHarness(dir);
    browser = await launchChromium(harness);
  });

  let stopped = null;
  const stop = async () => {
    await browser?.close();
    stopped ??= await harness?.stop();
    return stopped;
  };

  after(async () => {
    await stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  const requestsSoFar = async () => (await harness.command('requests')).connectorRequests;
  const connectorUrl = () => `http://127.0.0.1:${harness.connectorPort}/`;
  // The page's own requests to the connector, as the browser issues them (blocked ones included).
  const recordConnectorRequests = (page) => {
    const seen = [];
    page.on('request', (request) => {
      if (request.url().startsWith(connectorUrl())) {
        seen.push({ method: request.method(), url: new URL(request.url()) });
      }
    });
    return seen;
  };
  const screenshot = async (page, name) => {
    fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS_DIR, `web-${name}.png`), fullPage: true });
  };

  test('saves a release as a draft: health, artist picks, upload with progress, polling', async () => {
    const { page, context, errors } = await openPage(browser, { connectorPort: harness.connectorPort });
    const requests = recordConnectorRequests(page);
    try {
      // The permission was granted before the page loaded, so the page checks at once.
      await page.locator('#connector-state[data-state="ready"]').waitFor();
      assert.equal(await page.textContent('#permission-state'), '已允许');

      await fillRelease(page);
      assert.deepEqual(
        await page.locator('#checklist li.todo').allTextContents(),
        [],
        'every item of the checklist is done',
      );

      // Every text the progress line shows, as the browser's upload events drive it.
      await page.evaluate(() => {
        const watch = (id, into) => {
          window[into] = [];
          const line = document.getElementById(id);
          new MutationObserver(() => window[into].push(line.textContent)).observe(line, {
            childList: true,
            characterData: true,
            subtree: true,
          });
        };
        watch('progress-text', 'progressTexts');
        watch('job-text', 'jobTexts');
      });
      // Storage answers slowly, so the connector's own progress shows between polls.
      await harness.command('slow-storage 400');
      // A double click sends one release.
      await page.dblclick('#save-button');
      await page.locator('#result[data-ok]').waitFor({ timeout: 120000 });
      await harness.command('clear-faults');
      const title = await page.textContent('#result-title');
      assert.equal(await page.getAttribute('#result', 'data-ok'), 'true', await page.textContent('#result'));

      // The second stage showed the connector's uploads to storage, file by file.
      const jobTexts = await page.evaluate(() => window.jobTexts);
      assert.ok(
        jobTexts.some((t) => /^上传到 Hikoon 存储：第 [1-5]\/5 个文件，/.test(t)),
        `the connector's progress was shown: ${JSON.stringify(jobTexts)}`,
      );
      assert.equal(await page.getAttribute('#progress-bar', 'role'), 'progressbar');
      assert.equal(await page.getAttribute('#progress-bar', 'aria-valuenow'), '100');

      const posts = requests.filter((r) => r.method === 'POST');
      assert.equal(posts.length, 1, JSON.stringify(posts));
      assert.equal(posts[0].url.pathname, '/drafts');
      const requestId = posts[0].url.searchParams.get('requestId');
      assert.match(requestId ?? '', /^norta-[0-9a-f-]{20,}$/, 'the POST carries a request id');
      const polls = requests.filter(
        (r) => r.url.pathname === '/draft-status' && r.url.searchParams.get('requestId') === requestId,
      );
      assert.ok(polls.length >= 1, 'the job was polled by its request id');
      const albumId = title.match(/专辑 ID：(\d+)/)?.[1];
      assert.ok(albumId, title);

      const texts = await page.evaluate(() => window.progressTexts);
      assert.ok(
        texts.some((t) => /^正在上传 .*（100%）$/.test(t)),
        `an upload progress event reported the whole body: ${JSON.stringify(texts)}`,
      );
      assert.ok(texts.includes('上传完成，等待连接器确认…'), JSON.stringify(texts));
      assert.equal(await page.evaluate(() => document.getElementById('progress-fill').style.width), '100%');

      // The draft as the simulator stores it.
      const draft = await harness.command(`draft ${albumId}`);
      assert.ok(draft, `album ${albumId} is stored`);
      assert.equal(draft.album.album_name, RELEASE.text.albumName);
      assert.equal(draft.album.album_type, 'ep');
      assert.equal(draft.album.language, 3);
      assert.deepEqual(
        draft.album.tme_singers.map((s) => [s.singer_name, s.singer_id]),
        [
          ['林夕', '20417'],
          ['周深', '50012'],
        ],
      );
      assert.deepEqual(
        draft.songList.map((s) => [s.name, s.version_note]),
        [
          ['晚风', 'Live'],
          ['晨光', ''],
        ],
      );
      const [song] = draft.songList;
      assert.equal(song.singer, RELEASE.text.artist);
      assert.equal(song.contract_remark, RELEASE.text.issueRemark);
      assert.notEqual(song.contract_files_id, '', 'the contract was uploaded');
      assert.equal(song.lyric_head, '晚风\n词：林夕');
      assert.equal(song.lyric, '晚风吹过\n轻轻地唱');

      await screenshot(page, 'success');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a job that fails shows the failure, although its status was 200', async () => {
    const { page, context, errors } = await openPage(browser, { connectorPort: harness.connectorPort });
    try {
      await page.locator('#connector-state[data-state="ready"]').waitFor();
      await fillRelease(page);
      await harness.command('fail-create');
      await page.click('#save-button');
      await page.locator('#result[data-ok]').waitFor({ timeout: 120000 });
      assert.equal(await page.getAttribute('#result', 'data-ok'), 'false');
      // The create call was sent and its answer was unreadable: the draft may exist.
      assert.equal(await page.textContent('#result-title'), '草稿可能已经创建');
      assert.equal(await page.getAttribute('#result', 'data-draft'), 'unknown');
      assert.equal(
        await page.textContent('#result-text'),
        '创建专辑 失败（HTTP 200）：接口返回为空或非 JSON，请重新登录 Hikoon 后更新 Cookie',
      );
      // Save again only once the user has looked at 待提交.
      assert.ok(await page.isDisabled('#save-button'));
      await page.click('#resume-button');
      assert.ok(await page.isEnabled('#save-button'));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('without the loopback permission the page says so and stops calling the connector', async () => {
    const before = await requestsSoFar();
    const { page, context } = await openPage(browser, { grant: false, connectorPort: harness.connectorPort });
    const requests = recordConnectorRequests(page);
    try {
      assert.match(await page.textContent('#permission-state'), /^尚未决定/);
      assert.equal(await page.textContent('#connector-state'), '尚未检查');
      assert.deepEqual(requests, [], 'nothing is sent before a click');
      // Headless chromium answers the permission prompt with "deny". The click's one request is
      // what asks; the browser blocks it.
      await page.click('#check-button');
      await page.locator('#connector-state[data-state="permission-denied"]').waitFor();
      assert.equal(await page.textContent('#permission-state'), '已拒绝');
      assert.match(await page.textContent('#connector-help'), /访问此设备上的其他应用和服务/);
      assert.deepEqual(
        requests.map((r) => r.url.pathname),
        ['/health'],
      );
      // A second check does not try again while the permission is denied.
      await page.click('#check-button');
      await page.locator('#connector-state[data-state="permission-denied"]').waitFor();
      assert.equal(requests.length, 1, 'the page sent nothing more');
      assert.equal(await requestsSoFar(), before, 'the browser let nothing through');
      await screenshot(page, 'permission-denied');
    } finally {
      await context.close();
    }
  });

  test('an origin that the connector does not allow is refused', async () => {
    const before = await requestsSoFar();
    const { page, context } = await openPage(browser, {
      origin: FOREIGN_ORIGIN,
      connectorPort: harness.connectorPort,
    });
    try {
      await page.locator('#connector-state[data-state="origin-refused"]').waitFor();
      assert.match(await page.textContent('#connector-help'), /https:\/\/other\.test/);
      await screenshot(page, 'origin-refused');
      // The requests arrived and were refused: the probe's 403 carries no permission for the page.
      assert.ok((await requestsSoFar()) > before);
      const refused = await page.evaluate(async (port) => {
        try {
          await fetch(`http://127.0.0.1:${port}/artist-search?name=x`);
          return 'read';
        } catch {
          return 'blocked';
        }
      }, harness.connectorPort);
      assert.equal(refused, 'blocked');
    } finally {
      await context.close();
    }
  });

  test('tells a stopped connector from an expired Hikoon login', async () => {
    const stopped = await openPage(browser, { connectorPort: await closedPort() });
    try {
      await stopped.page.locator('#connector-state[data-state="not-running"]').waitFor();
      assert.match(await stopped.page.textContent('#connector-help'), /保存并启动连接器/);
      await screenshot(stopped.page, 'not-running');
    } finally {
      await stopped.context.close();
    }

    await harness.command('expire-login');
    const expired = await openPage(browser, { connectorPort: harness.connectorPort });
    try {
      await expired.page.locator('#connector-state[data-state="hikoon-login"]').waitFor();
      assert.match(await expired.page.textContent('#connector-help-detail'), /CSRF/);
      assert.ok(await expired.page.isDisabled('#save-button'));
      await screenshot(expired.page, 'hikoon-login');
    } finally {
      await expired.context.close();
      await harness.command('restore-login');
    }
  });

  // Saves that go wrong, driven through the connector and the simulator. `during` runs once Save
  // has been clicked; `after` restores the harness.
  const waitForJobStage = (page) => page.locator('#stage-job:not([hidden])').waitFor({ timeout: 30000 });
  const FAILURES = [
    {
      name: 'connector stopped mid-upload',
      slug: 'stopped-mid-upload',
      // Larger than the loopback socket buffers, so the browser is still sending when the
      // connector stops (a form sent whole leaves the draft's fate to the polls).
      release: {
        ...RELEASE,
        files: { ...RELEASE.files, audio: [{ ...RELEASE.files.audio[0], buffer: wav(8 * 1024 * 1024) }] },
      },
      before: ['hold-next-post'],
      async during() {
        assert.deepEqual(await harness.command('wait-held'), { held: true });
        await harness.command('stop-connector');
      },
      kind: 'network',
      title: '上传途中与连接器的连接中断',
      text: /连接器已停止/,
      connector: 'not-running',
      after: ['start-connector'],
    },
    {
      // Chromium sends the POST again once when a reused connection closes unanswered (no job
      // had started, so that is harmless); the connector hangs up on both.
      name: 'connector hangs up with the body unread',
      slug: 'hung-up',
      before: ['hangup-posts 2'],
      after: ['hangup-posts 0'],
      kind: 'network',
      title: '上传途中与连接器的连接中断',
      text: /连接器仍在运行/,
      connector: 'ready',
      saveAgain: true,
    },
    {
      name: 'early 415',
      slug: 'early-415',
      before: ['early-next-post 415'],
      kind: 'refused',
      title: '连接器没有接受这次发行',
      text: /^请求必须是 multipart\/form-data$/m,
      connector: 'ready',
      saveAgain: true,
    },
    {
      name: 'early 413',
      slug: 'early-413',
      before: ['early-next-post 413'],
      kind: 'refused',
      title: '连接器没有接受这次发行',
      text: /^上传文件总大小超过 1 GB 限制$/m,
      connector: 'ready',
      saveAgain: true,
    },
    {
      name: 'connector restarted while the job runs: its id is unknown (404)',
      slug: 'lost-job',
      before: ['slow-storage 800'],
      async during(page) {
        await waitForJobStage(page);
        await harness.command('stop-connector');
        await harness.command('start-connector');
      },
      kind: 'lost',
      title: '草稿可能已经创建',
      text: /待提交/,
      connector: 'ready',
      async after() {
        await harness.command('clear-faults');
      },
      draftMade: true,
    },
    {
      name: 'read-back failure: the draft exists',
      slug: 'readback-failed',
      before: ['fail-readback'],
      kind: 'exists',
      title: '草稿已创建，但没有全部保存成功',
      text: /授权信息回读验收失败（album_id=\d+）|待提交/,
      connector: 'ready',
      after: ['clear-faults'],
      draftMade: true,
    },
  ];

  for (const failure of FAILURES) {
    test(`a save that goes wrong: ${failure.name}`, async () => {
      const { page, context, errors } = await openPage(browser, { connectorPort: harness.connectorPort });
      const requests = recordConnectorRequests(page);
      try {
        await page.locator('#connector-state[data-state="ready"]').waitFor();
        await fillRelease(page, failure.release);
        const draftsBefore = (await harness.command('drafts-created')).count;
        for (const line of failure.before) await harness.command(line);
        await page.click('#save-button');
        if (failure.during) await failure.during(page);
        await page.locator('#result[data-ok]').waitFor({ timeout: 60000 });
        const result = await page.textContent('#result');
        assert.equal(await page.getAttribute('#result', 'data-kind'), failure.kind, result);
        assert.equal(await page.textContent('#result-title'), failure.title);
        assert.match(await page.innerText('#result'), failure.text);
        // The origin worked a moment ago: never "origin refused".
        assert.equal(await page.getAttribute('#connector-state', 'data-state'), failure.connector);
        assert.equal(requests.filter((r) => r.method === 'POST').length, 1);
        if (failure.draftMade) {
          // Save waits until the user has looked at 待提交; the draft is (or will be) there.
          assert.ok(await page.isDisabled('#save-button'));
          assert.ok(await page.isVisible('#resume-button'));
          for (let i = 0; (await harness.command('drafts-created')).count === draftsBefore; i += 1) {
            assert.ok(i < 100, 'the job created its draft');
            await new Promise((resolve) => setTimeout(resolve, 200));
          }
        }
        await screenshot(page, failure.slug);
        if (failure.draftMade) {
          await page.click('#resume-button');
          assert.ok(await page.isEnabled('#save-button'));
        }
        if (failure.saveAgain) assert.ok(await page.isEnabled('#save-button'), 'Save is offered again');
        assert.deepEqual(errors, []);
      } finally {
        if (typeof failure.after === 'function') await failure.after();
        else for (const line of failure.after ?? []) await harness.command(line);
        await context.close();
      }
    });
  }

  test('a hostile candidate makes no element and no link', async () => {
    await harness.command('hostile-artist');
    const { page, context, errors } = await openPage(browser, { connectorPort: harness.connectorPort });
    try {
      await page.locator('#connector-state[data-state="ready"]').waitFor();
      const name = '<img src=x onerror=window.p=1>';
      await page.fill('[name="artist"]', name);
      await page.click('#search-button');
      const candidate = page.locator('label.candidate', { hasText: 'Hikoon ID 66601' });
      await candidate.waitFor();
      assert.equal(await candidate.locator('strong').textContent(), name);
      assert.equal(await page.locator('#artist-picks img').count(), 0);
      assert.equal(await candidate.locator('a').count(), 0, 'javascript: and http: homepages are no links');
      assert.equal(await page.evaluate(() => typeof window.p), 'undefined');
      // Picking keeps keyboard focus on the candidate.
      await candidate.locator('input[type="radio"]').focus();
      await page.keyboard.press('Space');
      await candidate.locator('xpath=ancestor::fieldset').locator('.badge.ok').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.type), 'radio');
      await screenshot(page, 'hostile-candidate');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  // Last: the connector ran under AddressSanitizer and UndefinedBehaviorSanitizer.
  test('the connector and the simulator end cleanly, without a sanitizer report', async () => {
    assert.deepEqual(await stop(), { code: 0, stderr: '' });
  });
});
