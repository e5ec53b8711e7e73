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

  test('saves a release as a draft: health, artist picks, upload with progress, polling', async () => {
    const { page, context, errors } = await openPage(browser, { connectorPort: harness.connectorPort });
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
        window.progressTexts = [];
        const line = document.getElementById('progress-text');
        new MutationObserver(() => window.progressTexts.push(line.textContent)).observe(line, {
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
      await page.click('#save-button');
      await page.locator('#result[data-ok]').waitFor({ timeout: 120000 });
      const title = await page.textContent('#result-title');
      assert.equal(await page.getAttribute('#result', 'data-ok'), 'true', await page.textContent('#result'));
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

      fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
      await page.screenshot({ path: path.join(ARTIFACTS_DIR, 'web-success.png'), fullPage: true });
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
      assert.equal(await page.textContent('#result-title'), '保存草稿失败');
      assert.equal(
        await page.textContent('#result-text'),
        '创建专辑 失败（HTTP 200）：接口返回为空或非 JSON，请重新登录 Hikoon 后更新 Cookie',
      );
      // The form is unlocked for another try.
      assert.ok(await page.isEnabled('#save-button'));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('without the loopback permission the page says so and nothing reaches the connector', async () => {
    const before = await requestsSoFar();
    const { page, context } = await openPage(browser, { grant: false, connectorPort: harness.connectorPort });
    try {
      assert.match(await page.textContent('#permission-state'), /^尚未决定/);
      assert.equal(await page.textContent('#connector-state'), '尚未检查');
      // Headless chromium answers the permission prompt with "deny".
      await page.click('#check-button');
      await page.locator('#connector-state[data-state="permission-denied"]').waitFor();
      assert.equal(await page.textContent('#permission-state'), '已拒绝');
      assert.match(await page.textContent('#connector-help'), /访问此设备上的其他应用和服务/);
      // A second check does not try again while the permission is denied.
      await page.click('#check-button');
      await page.locator('#connector-state[data-state="permission-denied"]').waitFor();
      assert.equal(await requestsSoFar(), before);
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
    } finally {
      await stopped.context.close();
    }

    await harness.command('expire-login');
    const expired = await openPage(browser, { connectorPort: harness.connectorPort });
    try {
      await expired.page.locator('#connector-state[data-state="hikoon-login"]').waitFor();
      assert.match(await expired.page.textContent('#connector-help-detail'), /CSRF/);
      assert.ok(await expired.page.isDisabled('#save-button'));
    } finally {
      await expired.context.close();
      await harness.command('restore-login');
    }
  });

  // Last: the connector ran under AddressSanitizer and UndefinedBehaviorSanitizer.
  test('the connector and the simulator end cleanly, without a sanitizer report', async () => {
    assert.deepEqual(await stop(), { code: 0, stderr: '' });
  });
});
