// Shared pieces of the browser test and the form capture: the test harness (connector plus
// hikoon-sim serving web/ over HTTPS), a certificate for the page's public-looking origin, Debian's
// chromium launched through playwright-core, and the steps that fill the demo page's form.
//
// Chromium never downloads anything here: it is /usr/bin/chromium, with background networking,
// component updates and sync switched off (this machine's network refuses those connections).
// The page's names (*.test) resolve to the harness's web port; that port counts as a public
// address, so the page is a public HTTPS page calling a loopback service, and Chromium asks for
// the "loopback-network" permission before any request reaches the connector.
import { spawn, execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BIN_DIR = process.env.NORTA_BIN_DIR ?? path.join(REPO, 'build/dev/bin');
export const ARTIFACTS_DIR = process.env.NORTA_ARTIFACTS_DIR ?? path.join(REPO, 'build/dev/artifacts');
export const CHROMIUM = process.env.NORTA_CHROMIUM ?? '/usr/bin/chromium';

// The web application's origin in the test, and one that the connector does not allow.
export const PAGE_ORIGIN = 'https://www.norta.test';
export const FOREIGN_ORIGIN = 'https://other.test';
export const ALLOWED_ORIGINS = [PAGE_ORIGIN, 'https://norta.test'];

// A self-signed certificate for the page's names, made with the openssl tool, and the base64
// SHA-256 of its public key, which chromium is told to accept (--ignore-certificate-errors-spki-list).
export function makeSiteCertificate(dir) {
  const cert = path.join(dir, 'site-cert.pem');
  const key = path.join(dir, 'site-key.pem');
  execFileSync(
    'openssl',
    [
      'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
      '-keyout', key, '-out', cert,
      '-subj', '/CN=www.norta.test',
      '-addext', 'subjectAltName=DNS:www.norta.test,DNS:norta.test,DNS:other.test',
    ],
    { stdio: 'ignore' },
  );
  const spki = new X509Certificate(fs.readFileSync(cert)).publicKey.export({ type: 'spki', format: 'der' });
  return { cert, key, spkiHash: createHash('sha256').update(spki).digest('base64') };
}

// Starts web-test-harness. Resolves to {connectorPort, webPort, simUrl, spkiHash, command(line),
// stop()}; stop() ends the harness and resolves to {code, stderr} (the sanitizers report there).
export async function startHarness(dir) {
  const certificate = makeSiteCertificate(dir);
  const child = spawn(
    path.join(BIN_DIR, 'web-test-harness'),
    [
      '--web-root', path.join(REPO, 'web'),
      '--web-cert', certificate.cert,
      '--web-key', certificate.key,
      '--web-origins', ALLOWED_ORIGINS.join(','),
    ],
    { stdio: ['pipe', 'pipe', 'pipe'] },
  );
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const lines = readline.createInterface({ input: child.stdout });
  const pending = [];
  const waiting = [];
  lines.on('line', (line) => {
    const value = JSON.parse(line);
    if (waiting.length) waiting.shift()(value);
    else pending.push(value);
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const next = () =>
    new Promise((resolve, reject) => {
      if (pending.length) return resolve(pending.shift());
      const timer = setTimeout(() => reject(new Error(`web-test-harness did not answer: ${stderr}`)), 30000);
      waiting.push((value) => {
        clearTimeout(timer);
        resolve(value);
      });
      exited.then((code) => reject(new Error(`web-test-harness exited (${code}): ${stderr}`)));
    });
  const ready = await next();
  return {
    ...ready,
    spkiHash: certificate.spkiHash,
    async command(line) {
      child.stdin.write(`${line}\n`);
      return next();
    },
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      const code = await exited;
      clearTimeout(timer);
      return { code, stderr };
    },
  };
}

// A loopback port that nothing listens on (it was free a moment ago).
export async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Debian's chromium, headless. playwright-core gives every launch a fresh temporary profile
// (its own --user-data-dir, removed on close).
export function launchChromium({ webPort, spkiHash }) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--lang=zh-CN',
      `--host-resolver-rules=MAP *.test 127.0.0.1:${webPort}, EXCLUDE 127.0.0.1`,
      `--ip-address-space-overrides=127.0.0.1:${webPort}=public`,
      `--ignore-certificate-errors-spki-list=${spkiHash}`,
    ],
  });
}

// The page's requests to the connector at `connectorPort`, as the browser issues them (blocked
// ones included), from before the first navigation on: {method, url, status} entries, status
// being the answer's HTTP status once it came, 'failed' when none came, null while waiting.
export function recordConnectorRequests(page, connectorPort) {
  const prefix = `http://127.0.0.1:${connectorPort}/`;
  const seen = [];
  const entries = new Map();
  page.on('request', (request) => {
    if (!request.url().startsWith(prefix)) return;
    const entry = { method: request.method(), url: new URL(request.url()), status: null };
    entries.set(request, entry);
    seen.push(entry);
  });
  page.on('response', (response) => {
    const entry = entries.get(response.request());
    if (entry) entry.status = response.status();
  });
  page.on('requestfailed', (request) => {
    const entry = entries.get(request);
    if (entry) entry.status = 'failed';
  });
  return seen;
}

// A fresh browser context and page, with the page's connector requests recorded (`requests`) and
// its errors collected (`errors`) from the start. With `grant`, the "loopback-network" permission
// is granted to `origin` before the first navigation, through the DevTools protocol. The grant is
// kept per browser context, so the call names the page's context, and it lasts only while the
// DevTools session that made it stays attached: that session is left open until the browser
// closes. With `clock`, the page's timers run on Playwright's clock (context.clock), which keeps
// real time until a test moves it forward.
export async function openPage(browser, { origin = PAGE_ORIGIN, grant = true, connectorPort, clock = false }) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 }, locale: 'zh-CN' });
  if (clock) await context.clock.install();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  const requests = recordConnectorRequests(page, connectorPort);
  if (grant) {
    const pageSession = await context.newCDPSession(page);
    const { targetInfo } = await pageSession.send('Target.getTargetInfo');
    const browserSession = await browser.newBrowserCDPSession();
    await browserSession.send('Browser.setPermission', {
      permission: { name: 'loopback-network' },
      setting: 'granted',
      origin,
      browserContextId: targetInfo.browserContextId,
    });
    await pageSession.detach();
  }
  await page.goto(`${origin}/?connectorPort=${connectorPort}`);
  await page.waitForSelector('body[data-ready="true"]');
  return { context, page, errors, requests };
}

// Records, in the page, every state the upload stage shows: window.uploadSteps gets
// {value, text} each time the progress bar's aria-valuenow or the progress line changes.
export async function watchUploadProgress(page) {
  await page.evaluate(() => {
    window.uploadSteps = [];
    const bar = document.getElementById('progress-bar');
    const line = document.getElementById('progress-text');
    const note = () => {
      const step = { value: bar.getAttribute('aria-valuenow'), text: line.textContent };
      const last = window.uploadSteps.at(-1);
      if (!last || last.value !== step.value || last.text !== step.text) window.uploadSteps.push(step);
    };
    new MutationObserver(note).observe(bar, { attributes: true, attributeFilter: ['aria-valuenow'] });
    new MutationObserver(note).observe(line, { childList: true, characterData: true, subtree: true });
  });
}

// A minimal PCM WAV file: `samples` 16-bit mono samples at 44.1 kHz, a tone whose first 64
// samples repeat.
export function wav(samples = 64) {
  const period = Buffer.alloc(128);
  for (let i = 0; i < 64; i += 1) period.writeInt16LE(Math.round(8000 * Math.sin(i / 4)), i * 2);
  const data = Buffer.alloc(samples * 2, period);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(44100, 24);
  header.writeUInt32LE(88200, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

// The 8-byte PNG signature and an empty IHDR-less body: enough for a cover upload.
const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489', 'hex');

// One release as the tests send it: Chinese texts and file names.
export const RELEASE = {
  text: {
    songName: '晚风',
    albumName: '晚风与晨光',
    artist: '林夕，周深',
    subtitle: '',
    brand: '',
    lyricist: '林夕',
    composer: '',
    issueRemark: '首发于 Norta',
    languages: '9,3',
  },
  // Performer → the Hikoon artist id to pick among the simulator's candidates.
  picks: { 林夕: '20417', 周深: '50012' },
  files: {
    audio: [
      { name: '晚风（Live）.wav', mimeType: 'audio/wav', buffer: wav(64) },
      { name: '晨光 -02.wav', mimeType: 'audio/wav', buffer: wav(32) },
    ],
    cover: [{ name: '封面 图.png', mimeType: 'image/png', buffer: PNG }],
    lyrics: [
      {
        name: '晚风 带人声.txt',
        mimeType: 'text/plain',
        buffer: Buffer.from('晚风\n词：林夕\n\n晚风吹过\n轻轻地唱\n', 'utf8'),
      },
    ],
    contract: [{ name: '授权合同 "终版".pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n%%EOF\n') }],
  },
};

// RELEASE with its first audio file replaced by a valid WAV of about `megabytes` MB, written to
// `dir` (file inputs are given paths, so the browser reads it from disk).
export function releaseWithLargeAudio(dir, megabytes) {
  const folder = path.join(dir, `audio-${megabytes}`);
  fs.mkdirSync(folder, { recursive: true });
  const audio = RELEASE.files.audio.map((file, i) => {
    const name = path.join(folder, file.name);
    fs.writeFileSync(name, i === 0 ? wav((megabytes * 1024 * 1024) / 2) : file.buffer);
    return name;
  });
  return { ...RELEASE, files: { ...RELEASE.files, audio } };
}

// Fills the form, searches the performers and picks the given candidates.
export async function fillRelease(page, release = RELEASE) {
  for (const [name, value] of Object.entries(release.text)) {
    await page.fill(`[name="${name}"]`, value);
  }
  for (const [name, files] of Object.entries(release.files)) {
    await page.setInputFiles(`input[name="${name}"]`, files);
  }
  await page.click('#search-button');
  for (const [performer, id] of Object.entries(release.picks)) {
    const group = page.locator(`fieldset[data-performer="${performer}"]`);
    // check() clicks the candidate's own radio and makes sure it took: a click on the label's
    // middle can land on one of its homepage links, and the list is drawn again as each
    // performer's search ends.
    await group.locator('label.candidate', { hasText: `Hikoon ID ${id}` }).locator('input[type="radio"]').check();
    await group.locator('.badge.ok').waitFor();
  }
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}
