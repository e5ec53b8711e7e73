// Captures the multipart body that chromium's FormData writes for the demo page's release form,
// as the fixture tests/data/multipart/chromium_release.http (request line, header fields as sent,
// body bytes unchanged). Run once after changing the page's form: `npm run capture-form`
// (needs build/dev/bin/web-test-harness for the page and /usr/bin/chromium).
//
// The page talks to a stand-in connector here that answers the health check, the artist search
// and the status poll, and records the POST "/drafts" request.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  REPO,
  fillRelease,
  launchChromium,
  openPage,
  startHarness,
  tempDir,
} from './support.mjs';

const OUTPUT = path.join(REPO, 'tests/data/multipart/chromium_release.http');

// Candidates as the connector writes them (eleven members each).
const singer = (name, id, fans) => ({
  singer_name: name,
  singer_id: id,
  singer_pic: '',
  qq_music_homepage: null,
  wangyi_homepage: null,
  douyin_homepage: null,
  qishui_homepage: null,
  kugou_homepage: null,
  qq_music_fans: fans,
  kugou_fans: null,
  douyin_fans: null,
});
const CANDIDATES = {
  林夕: [singer('林夕', '10086', 120345), singer('林夕', '20417', '3.2万')],
  周深: [singer('周深', '50012', 9100000)],
};

function corsHeaders(request) {
  return {
    'Content-Type': 'application/json; charset=utf-8',
    'Access-Control-Allow-Origin': request.headers.origin ?? '',
    'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    'Access-Control-Allow-Headers': request.headers['access-control-request-headers'] || 'Content-Type',
    Vary: 'Origin',
  };
}

let captured = null;
const standIn = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const answer = (status, body) => {
      response.writeHead(status, corsHeaders(request));
      response.end(status === 204 ? '' : JSON.stringify(body));
    };
    if (process.env.CAPTURE_VERBOSE) console.log(request.method, url.pathname);
    if (request.method === 'OPTIONS') return answer(204);
    if (url.pathname === '/health') return answer(200, { ok: true, hikoonConnected: true });
    if (url.pathname === '/artist-search') {
      const name = url.searchParams.get('name');
      return answer(200, { ok: true, requestedName: name, candidates: CANDIDATES[name] ?? [] });
    }
    if (url.pathname === '/drafts' && request.method === 'POST') {
      const head = [`${request.method} ${request.url} HTTP/${request.httpVersion}`];
      for (let i = 0; i < request.rawHeaders.length; i += 2) {
        head.push(`${request.rawHeaders[i]}: ${request.rawHeaders[i + 1]}`);
      }
      captured = Buffer.concat([Buffer.from(`${head.join('\r\n')}\r\n\r\n`, 'latin1'), ...chunks]);
      return answer(202, { ok: true, status: 'processing', requestId: url.searchParams.get('requestId') });
    }
    if (url.pathname === '/draft-status') return answer(200, { status: 'success', ok: true, albumId: 1 });
    return answer(200, { ok: true });
  });
});
await new Promise((resolve) => standIn.listen(0, '127.0.0.1', resolve));

const dir = tempDir('norta-capture-');
const harness = await startHarness(dir);
const browser = await launchChromium(harness);
try {
  const { page } = await openPage(browser, { connectorPort: standIn.address().port });
  await page.locator('#connector-state[data-state="ready"]').waitFor();
  await fillRelease(page);
  await page.click('#save-button');
  await page.locator('#result[data-ok="true"]').waitFor();
  if (!captured) throw new Error('no POST /drafts arrived');
  fs.writeFileSync(OUTPUT, captured);
  console.log(`wrote ${path.relative(REPO, OUTPUT)} (${captured.length} bytes)`);
} finally {
  await browser.close();
  await harness.stop();
  standIn.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
