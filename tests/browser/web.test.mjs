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
  releaseWithLargeAudio,
  startHarness,
  tempDir,
  watchUploadProgress,
} from './support.mjs';

// The connector's body limit (1 GiB).
const MAX_UPLOAD_BYTES = 1073741824;
const MIB = 1024 * 1024;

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
  const draftsCreated = async () => (await harness.command('drafts-created')).count;
  const todo = (page) => page.locator('#checklist li.todo').allTextContents();
  const uploadSteps = (page) => page.evaluate(() => window.uploadSteps);
  const screenshot = async (page, name) => {
    fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS_DIR, `web-${name}.png`), fullPage: true });
  };

  test('saves a release as a draft: health, artist picks, upload with progress, polling', async () => {
    const { page, context, errors, requests } = await openPage(browser, { connectorPort: harness.connectorPort });
    try {
      // The permission was granted before the page loaded, so the page checks at once.
      await page.locator('#connector-state[data-state="ready"]').waitFor();
      assert.equal(await page.textContent('#permission-state'), '已允许');
      assert.deepEqual(
        requests.map((r) => [r.method, r.url.pathname]),
        [['GET', '/health']],
        'loading the page made one check',
      );

      // 12 MiB of audio that the connector reads at 4 MB/s: the browser is sending for seconds,
      // so its upload events report the body part by part.
      await fillRelease(page, releaseWithLargeAudio(dir, 12));
      assert.deepEqual(await todo(page), [], 'every item of the checklist is done');

      // Every text the connector's progress line shows.
      await page.evaluate(() => {
        window.jobTexts = [];
        const line = document.getElementById('job-text');
        new MutationObserver(() => window.jobTexts.push(line.textContent)).observe(line, {
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
      await watchUploadProgress(page);
      // Storage answers slowly, so the connector's own progress shows between polls.
      await harness.command('slow-storage 400');
      await harness.command('pace-next-post 4000000');
      // A double click sends one release.
      await page.dblclick('#save-button');
      await page.locator('#result[data-ok]').waitFor({ timeout: 120000 });
      await harness.command('clear-faults');
      const title = await page.textContent('#result-title');
      assert.equal(await page.getAttribute('#result', 'data-ok'), 'true', await page.textContent('#result'));

      // The first stage followed the browser's upload events: the bar and its text moved
      // together, never back, through values between 0 and 100, and reached 100 only once the
      // whole body was sent.
      const steps = await uploadSteps(page);
      const values = steps.map((step) => Number(step.value));
      assert.deepEqual(values, [...values].sort((a, b) => a - b), JSON.stringify(steps));
      const moving = steps.filter((step) => step.text.startsWith('正在上传 '));
      const lastMoving = steps.lastIndexOf(moving.at(-1));
      assert.ok(steps.slice(0, lastMoving).every((step) => step.value !== '100'), JSON.stringify(steps));
      assert.deepEqual(steps[lastMoving + 1], { value: '100', text: '上传完成，等待连接器确认…' });
      for (const step of moving) {
        // The POST's start, before the browser knows the body's size.
        if (step.text === '正在上传 0 B' && step.value === '0') continue;
        const match = step.text.match(/^正在上传 [\d.]+ (?:B|KB|MB) \/ 12\.\d MB（(\d+)%）$/);
        assert.ok(match, step.text);
        assert.equal(match[1], step.value, JSON.stringify(step));
      }
      assert.ok(
        moving.some((step) => step.value > 0 && step.value < 100),
        `the upload was shown in flight: ${JSON.stringify(steps)}`,
      );
      assert.deepEqual(steps.at(-1), { value: '100', text: '完成。' });

      // The second stage showed the connector's uploads to storage, file by file.
      const jobTexts = await page.evaluate(() => window.jobTexts);
      assert.ok(
        jobTexts.some((t) => /^上传到 Hikoon 存储：第 [1-5]\/5 个文件，/.test(t)),
        `the connector's progress was shown: ${JSON.stringify(jobTexts)}`,
      );

      const posts = requests.filter((r) => r.method === 'POST');
      assert.equal(posts.length, 1, JSON.stringify(posts));
      assert.equal(posts[0].url.pathname, '/drafts');
      assert.equal(posts[0].status, 202);
      const requestId = posts[0].url.searchParams.get('requestId');
      assert.match(requestId ?? '', /^norta-[0-9a-f-]{20,}$/, 'the POST carries a request id');
      const polls = requests.filter(
        (r) => r.url.pathname === '/draft-status' && r.url.searchParams.get('requestId') === requestId,
      );
      assert.ok(polls.length >= 1, 'the job was polled by its request id');
      const albumId = title.match(/^草稿已保存，Hikoon 专辑 ID：(\d+)$/)?.[1];
      assert.ok(albumId, title);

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
      assert.match(String(song.contract_files_id), /^[1-9][0-9]*$/, 'the contract was uploaded');
      assert.equal(song.lyric_head, '晚风\n词：林夕');
      assert.equal(song.lyric, '晚风吹过\n轻轻地唱');

      await screenshot(page, 'success');
      // Saved: Save stays locked until the release changes.
      assert.deepEqual(await todo(page), ['这份发行已经保存；修改后才能再次保存']);
      assert.ok(await page.isDisabled('#save-button'));
      await page.fill('[name="subtitle"]', '现场版');
      assert.deepEqual(await todo(page), []);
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

  test('a lost answer to the create call: the connector finds its draft and finishes it, once', async () => {
    // Hikoon makes the draft, then the connection ends before its answer: the connector looks the
    // draft up in Hikoon's list instead of creating it again, and saves it as usual.
    const { page, context, errors } = await openPage(browser, { connectorPort: harness.connectorPort });
    try {
      await page.locator('#connector-state[data-state="ready"]').waitFor();
      await fillRelease(page);
      const draftsBefore = await draftsCreated();
      await harness.command('lose-create-answer');
      await page.click('#save-button');
      await page.locator('#result[data-ok]').waitFor({ timeout: 120000 });
      assert.equal(await page.getAttribute('#result', 'data-ok'), 'true', await page.textContent('#result'));
      const albumId = String(draftsBefore + 310001);
      assert.equal(await page.textContent('#result-title'), `草稿已保存，Hikoon 专辑 ID：${albumId}`);
      assert.equal(await draftsCreated(), draftsBefore + 1, 'one draft, never two');
      const draft = await harness.command(`draft ${albumId}`);
      assert.equal(draft.album.language, 3, 'the found draft got the update');
      assert.deepEqual(errors, []);
    } finally {
      await harness.command('clear-faults');
      await context.close();
    }
  });

  test('without the loopback permission the page says so and stops calling the connector', async () => {
    const before = await requestsSoFar();
    const { page, context, requests } = await openPage(browser, {
      grant: false,
      connectorPort: harness.connectorPort,
    });
    try {
      assert.deepEqual(requests, [], 'nothing is sent before a click');
      assert.match(await page.textContent('#permission-state'), /^尚未决定/);
      assert.equal(await page.textContent('#connector-state'), '尚未检查');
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

    // A form complete but for the connector: the expired login alone keeps Save locked.
    const expired = await openPage(browser, { connectorPort: harness.connectorPort });
    try {
      await expired.page.locator('#connector-state[data-state="ready"]').waitFor();
      await fillRelease(expired.page);
      assert.ok(await expired.page.isEnabled('#save-button'));
      await harness.command('expire-login');
      await expired.page.click('#check-button');
      await expired.page.locator('#connector-state[data-state="hikoon-login"]').waitFor();
      assert.match(await expired.page.textContent('#connector-help-detail'), /CSRF/);
      assert.deepEqual(await todo(expired.page), ['连接器已就绪']);
      assert.ok(await expired.page.isDisabled('#save-button'));
      await screenshot(expired.page, 'hikoon-login');
      await harness.command('restore-login');
      await expired.page.click('#check-button');
      await expired.page.locator('#connector-state[data-state="ready"]').waitFor();
      assert.ok(await expired.page.isEnabled('#save-button'));
    } finally {
      await expired.context.close();
      await harness.command('restore-login');
    }
  });

  // Saves that go wrong, driven through the connector and the simulator, each from a form that
  // is complete (Save enabled) but for the fault under test. `release` and `prepare` shape the
  // form, `before` sets the harness up, `during` runs once Save has been clicked, `after` restores
  // the harness. The page's answer is checked word for word.
  const waitForJobStage = (page) => page.locator('#stage-job:not([hidden])').waitFor({ timeout: 30000 });
  const NETWORK_STEPS = (first) => [
    first,
    '确认素材文件在上传期间没有被移动或修改，总大小不超过 1 GB。',
    '点击“检查连接器”，就绪后再点击“保存为 Hikoon 草稿”。',
  ];
  const STOPPED_LOOK = '连接器已停止：请打开“Norta Hikoon 连接器”窗口并点击“保存并启动连接器”，再到 Hikoon“待提交”中查看。';
  // What the page advises for each fate of the draft.
  const ADVICE = {
    exists: '不要再次保存，否则会多出一份草稿：请在 Hikoon“待提交”中打开这份草稿，按上面的说明核对、修改。',
    'not-made': '这次没有创建草稿：处理好上面的问题后，可以再次保存。',
    unknown:
      '无法确定草稿是否已经创建：请先在 Hikoon“待提交”中按歌名查找这次的草稿。找到了就不要再次保存；没有找到，再重新保存。',
  };
  const REVIEW_TODO = '已在 Hikoon“待提交”中核对上一次保存';
  const FAILURES = [
    {
      // 40 MiB read by the connector at 4 MB/s: the browser is still sending when it stops.
      name: 'connector stopped mid-upload',
      slug: 'stopped-mid-upload',
      release: () => releaseWithLargeAudio(dir, 40),
      before: ['pace-next-post 4000000'],
      async during(page) {
        await page.waitForFunction(
          () => Number(document.getElementById('progress-bar').getAttribute('aria-valuenow')) > 0,
          null,
          { timeout: 30000 },
        );
        assert.deepEqual(await harness.command(`wait-read ${2 * MIB}`), { read: true });
        await harness.command('stop-connector');
      },
      kind: 'network',
      title: '上传途中与连接器的连接中断',
      text: '连接器没有收到完整的发行，这次没有创建草稿。',
      steps: NETWORK_STEPS('连接器已停止：请打开“Norta Hikoon 连接器”窗口并点击“保存并启动连接器”。'),
      draft: 'not-made',
      connector: 'not-running',
      upload: 'cut',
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
      text: '连接器没有收到完整的发行，这次没有创建草稿。',
      steps: NETWORK_STEPS('连接器仍在运行。'),
      draft: 'not-made',
      connector: 'ready',
      saveAgain: true,
    },
    {
      // A FormData is always multipart, so only the header the connector sees can be changed.
      name: 'early 415',
      slug: 'early-415',
      before: ['early-next-post 415'],
      kind: 'refused',
      title: '连接器没有接受这次发行',
      text: '请求必须是 multipart/form-data',
      draft: 'not-made',
      connector: 'ready',
      saveAgain: true,
    },
    {
      // The harness replaces the connector at once: the page's next poll is answered 404.
      name: 'connector restarted while the job runs: its id is unknown (404)',
      slug: 'lost-job',
      before: ['slow-storage 800'],
      async during(page) {
        await waitForJobStage(page);
        await harness.command('restart-connector');
      },
      kind: 'lost',
      title: '草稿可能已经创建',
      text: '连接器已不认识这次保存（连接器在保存期间重新启动过），无法得知结果。',
      draft: 'unknown',
      connector: 'ready',
      polls: 'unknown-id',
      after: ['clear-faults'],
      draftMade: true,
    },
    {
      // The connector stops and stays stopped: every poll fails, none is answered. The page's
      // back-off between failed polls (seconds) is skipped on its clock after each failure.
      name: 'polls keep failing while the job runs',
      slug: 'polls-failing',
      clock: true,
      before: ['slow-storage 800'],
      async during(page) {
        await waitForJobStage(page);
        // Each wait is set up before the step that leads to the failure it waits for.
        const nextFailedPoll = () =>
          page.waitForEvent('requestfailed', {
            predicate: (request) => new URL(request.url()).pathname === '/draft-status',
            timeout: 30000,
          });
        let failed = nextFailedPoll();
        await harness.command('stop-connector');
        for (let i = 1; i <= 5; i += 1) {
          await failed;
          if (i < 5) failed = nextFailedPoll();
          await page.clock.fastForward(10000);
        }
      },
      kind: 'lost',
      title: '草稿可能已经创建',
      text: '多次无法读取保存进度，无法得知结果。连接器可能仍在完成这次保存。',
      steps: [STOPPED_LOOK],
      draft: 'unknown',
      connector: 'not-running',
      polls: 'failing',
      after: ['clear-faults', 'start-connector'],
      draftMade: true,
    },
    {
      // The create call made the draft; the connection breaks on the next call. Save stays
      // locked, and the simulator holds that one draft.
      name: 'network failure after the create call: the draft exists',
      slug: 'after-create-network',
      before: ['drop-updates'],
      kind: 'exists',
      title: '草稿已创建，但没有全部保存成功',
      text: 'POST /drafts 失败（HTTP 400）：Empty reply from server',
      draft: 'exists',
      connector: 'ready',
      after: ['clear-faults'],
      draftMade: true,
    },
    {
      name: 'read-back failure: the draft exists',
      slug: 'readback-failed',
      before: ['fail-readback'],
      kind: 'exists',
      title: '草稿已创建，但没有全部保存成功',
      text: (albumId) =>
        `POST /drafts 失败（HTTP 400）：授权信息回读验收失败（album_id=${albumId}）：专辑语言=9，预期=3；歌曲语言未同步=9,9，预期=3`,
      draft: 'exists',
      connector: 'ready',
      after: ['clear-faults'],
      draftMade: true,
    },
  ];

  for (const failure of FAILURES) {
    test(`a save that goes wrong: ${failure.name}`, { todo: failure.todo }, async () => {
      const { page, context, errors, requests } = await openPage(browser, {
        connectorPort: harness.connectorPort,
        clock: failure.clock,
      });
      try {
        await page.locator('#connector-state[data-state="ready"]').waitFor();
        await fillRelease(page, failure.release?.() ?? RELEASE);
        if (failure.prepare) await failure.prepare(page);
        assert.deepEqual(await todo(page), [], 'the form is complete');
        await watchUploadProgress(page);
        const draftsBefore = await draftsCreated();
        for (const line of failure.before ?? []) await harness.command(line);
        await page.click('#save-button');
        if (failure.during) await failure.during(page);
        await page.locator('#result[data-ok]').waitFor({ timeout: 60000 });
        const result = await page.textContent('#result');
        assert.equal(await page.getAttribute('#result', 'data-kind'), failure.kind, result);
        assert.equal(await page.textContent('#result-title'), failure.title);
        const albumId = String(draftsBefore + 310001);
        const text = typeof failure.text === 'function' ? failure.text(albumId) : failure.text;
        assert.equal(await page.textContent('#result-text'), text);
        assert.deepEqual(await page.locator('#result-steps li').allTextContents(), failure.steps ?? []);
        // What became of the draft, with the advice for it; an existing one with its id and a link
        // to Hikoon's 待提交 list.
        assert.equal(await page.getAttribute('#result', 'data-draft'), failure.draft);
        assert.deepEqual(await page.locator('#result .fate:visible').evaluateAll((found) => found.map((e) => e.id)), [
          `draft-${failure.draft}`,
        ]);
        assert.equal(await page.textContent(`#draft-${failure.draft}-text`), ADVICE[failure.draft]);
        if (failure.draft === 'exists') {
          assert.equal(await page.textContent('#draft-album-id'), albumId);
          assert.equal(await page.getAttribute('#draft-link', 'href'), await page.getAttribute('#hikoon-home', 'href'));
          assert.ok(await page.isVisible('#draft-link'));
        }
        // The origin worked a moment ago: never "origin refused".
        assert.equal(await page.getAttribute('#connector-state', 'data-state'), failure.connector);
        assert.equal(requests.filter((r) => r.method === 'POST').length, 1);

        if (failure.upload === 'cut') {
          // The browser was still sending: it had reported part of the body sent, the bar stopped
          // short of 100, and the body was never reported complete.
          const steps = await uploadSteps(page);
          const shown = JSON.stringify(steps);
          assert.ok(steps.some((step) => step.value > 0 && step.value < 100), shown);
          assert.ok(Number(steps.at(-1).value) < 100, shown);
          assert.ok(!steps.some((step) => step.text === '上传完成，等待连接器确认…'), shown);
          assert.equal(await draftsCreated(), draftsBefore);
        }
        const polls = requests.filter((r) => r.url.pathname === '/draft-status');
        if (failure.polls === 'unknown-id') {
          assert.equal(polls.at(-1).status, 404, JSON.stringify(polls));
        } else if (failure.polls === 'failing') {
          assert.ok(!polls.some((r) => r.status === 404), JSON.stringify(polls));
          assert.deepEqual(
            polls.slice(-5).map((r) => r.status),
            ['failed', 'failed', 'failed', 'failed', 'failed'],
          );
        }
        if (failure.draftMade) {
          // Save waits until the user has looked at 待提交; the draft is (or will be) there.
          assert.deepEqual(await todo(page), [...(failure.connector === 'ready' ? [] : ['连接器已就绪']), REVIEW_TODO]);
          assert.ok(await page.isDisabled('#save-button'));
          assert.ok(await page.isVisible('#resume-button'));
          for (let i = 0; (await draftsCreated()) === draftsBefore; i += 1) {
            assert.ok(i < 100, 'the job created its draft');
            await new Promise((resolve) => setTimeout(resolve, 200));
          }
          assert.equal(await draftsCreated(), draftsBefore + 1, 'one draft, never two');
        }
        await screenshot(page, failure.slug);
        if (failure.draftMade) {
          // Once the user has looked, only the connector's state can still hold Save back.
          await page.click('#resume-button');
          assert.deepEqual(await todo(page), failure.connector === 'ready' ? [] : ['连接器已就绪']);
          assert.equal(await page.isEnabled('#save-button'), failure.connector === 'ready');
        }
        if (failure.saveAgain) assert.ok(await page.isEnabled('#save-button'), 'Save is offered again');
        assert.deepEqual(errors, []);
      } finally {
        for (const line of failure.after ?? []) await harness.command(line);
        await context.close();
      }
    });
  }

  test('a body over 1 GiB: the page holds Save back, and the connector refuses it while it is still sent', async () => {
    // The audio is built in the page from one 1 MiB block repeated, so nothing large is written
    // or held; the files stay 64 KiB under the limit, and a long remark carries the body over.
    const { page, context, errors } = await openPage(browser, { connectorPort: harness.connectorPort });
    try {
      await page.locator('#connector-state[data-state="ready"]').waitFor();
      await fillRelease(page, RELEASE);
      await page.fill('[name="issueRemark"]', '备注'.repeat(40000));
      await page.evaluate(
        ({ limit, mib }) => {
          const form = document.getElementById('release-form');
          const others = ['cover', 'lyrics', 'contract'].reduce((sum, name) => sum + form.elements[name].files[0].size, 0);
          const size = limit - 65536 - others;
          const block = new Blob([new Uint8Array(mib)]);
          const parts = new Array(Math.floor(size / mib)).fill(block);
          parts.push(block.slice(0, size % mib));
          const files = new DataTransfer();
          files.items.add(new File(parts, '晚风.wav', { type: 'audio/wav' }));
          form.elements.audio.files = files.files;
          form.elements.audio.dispatchEvent(new Event('change', { bubbles: true }));
        },
        { limit: MAX_UPLOAD_BYTES, mib: MIB },
      );
      assert.deepEqual(await todo(page), ['素材与表单总大小不超过 1 GB（当前约 1.00 GB）']);
      assert.ok(await page.isDisabled('#save-button'));

      // The same form sent by the client module: the connector answers 413 by the declared length
      // before the body is read, and the browser never reports the body sent whole.
      const draftsBefore = await draftsCreated();
      const outcome = await page.evaluate(async (port) => {
        const { saveDraft } = await import(new URL('connector.js', location.href).href);
        const form = new FormData(document.getElementById('release-form'));
        let loaded = 0;
        let total = 0;
        try {
          await saveDraft(form, {
            port,
            onProgress(event) {
              if (event.stage === 'sending') ({ loaded, total } = event);
            },
          });
          return { saved: true };
        } catch (error) {
          return { reason: error.reason, draftSaved: error.draftSaved, message: error.message, loaded, total };
        }
      }, harness.connectorPort);
      assert.equal(outcome.reason, 'refused', JSON.stringify(outcome));
      assert.equal(outcome.draftSaved, false);
      assert.equal(outcome.message, '上传文件总大小超过 1 GB 限制');
      assert.ok(outcome.loaded < outcome.total, JSON.stringify(outcome));
      assert.equal(await draftsCreated(), draftsBefore);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a tab closed once the body is sent: the job still makes one draft', async () => {
    // The connector reads the body slowly, so the page sees its whole body sent while the
    // connector is still reading it; the tab closes then, before any answer.
    const { page, context, requests } = await openPage(browser, { connectorPort: harness.connectorPort });
    let requestId;
    const draftsBefore = await draftsCreated();
    try {
      await page.locator('#connector-state[data-state="ready"]').waitFor();
      await fillRelease(page, releaseWithLargeAudio(dir, 12));
      await harness.command('pace-next-post 4000000');
      await page.click('#save-button');
      await page.locator('#progress-text', { hasText: '上传完成，等待连接器确认…' }).waitFor({ timeout: 30000 });
      // The page says the connector finishes on its own, and offers no cancelling.
      assert.ok(await page.isVisible('#finishing-notice'));
      assert.ok(await page.isHidden('#cancel-button'));
      const [post] = requests.filter((r) => r.method === 'POST');
      requestId = post.url.searchParams.get('requestId');
      assert.equal(post.status, null, 'no answer yet');
      await page.close();
    } finally {
      await context.close();
    }

    // Another page follows the job by its id until it ends.
    const later = await openPage(browser, { connectorPort: harness.connectorPort });
    try {
      const outcome = await later.page.evaluate(
        async ({ port, id }) => {
          for (let i = 0; i < 240; i += 1) {
            const reply = await fetch(`http://127.0.0.1:${port}/draft-status?requestId=${encodeURIComponent(id)}`);
            const body = await reply.json();
            if (body.status !== 'processing') return body;
            await new Promise((resolve) => setTimeout(resolve, 250));
          }
          return 'still processing after 60 s';
        },
        { port: harness.connectorPort, id: requestId },
      );
      assert.equal(outcome.ok, true, JSON.stringify(outcome));
      assert.equal(await draftsCreated(), draftsBefore + 1);
      const draft = await harness.command(`draft ${outcome.albumId}`);
      assert.equal(draft?.album?.album_name, RELEASE.text.albumName);
    } finally {
      await later.context.close();
    }
  });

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
      // Of its homepages only the https one is a link (javascript: and http: are none).
      const links = await candidate.locator('a').evaluateAll((found) =>
        found.map((a) => [a.textContent, a.getAttribute('href'), a.target, a.rel]),
      );
      assert.deepEqual(links, [['抖音', 'https://www.douyin.com/user/66601', '_blank', 'noopener noreferrer']]);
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
