// Browser test: builds the page, serves it on 127.0.0.1 under the desktop window's content
// security policy, installs the backend stand-in before the page's scripts, and drives Chromium
// (headless) through every view, both themes and the three languages, in a wide window and in
// the narrowest one (420 px). Screenshots of each view go to test-results/. Ends with "N passed, M failed"; exits non-zero on a failure.
//
// OMBRIK_CHROMIUM names the browser (default: chromium on PATH); OMBRIK_UI_DIST serves an
// already built folder instead of building one.
import { spawnSync } from 'node:child_process';
import { createReadStream, existsSync, mkdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build as esbuild } from 'esbuild';
import { chromium } from 'playwright-core';
import { build as viteBuild } from 'vite';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const results = join(root, 'test-results');
mkdirSync(results, { recursive: true });
const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
};

function findChromium() {
  if (process.env.OMBRIK_CHROMIUM) return process.env.OMBRIK_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).stdout.trim();
    if (found) return found;
  }
  throw new Error('chromium not found: install it or set OMBRIK_CHROMIUM');
}

async function buildPage() {
  if (process.env.OMBRIK_UI_DIST) return resolve(process.env.OMBRIK_UI_DIST);
  const outDir = join(root, 'dist');
  await viteBuild({ root, logLevel: 'warn', build: { outDir, emptyOutDir: true } });
  return outDir;
}

async function buildDouble() {
  const out = await esbuild({
    entryPoints: [join(root, 'tests/double/browser-entry.ts')],
    bundle: true,
    format: 'iife',
    write: false,
    target: 'es2022',
  });
  const collector = `
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
    });`;
  return collector + out.outputFiles[0].text;
}

function serve(dist, requested) {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://localhost');
    let path = decodeURIComponent(url.pathname);
    if (path === '/') path = '/index.html';
    requested.push(path);
    const file = normalize(join(dist, path));
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Security-Policy': CSP });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': MIME[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': CSP,
      'Cache-Control': 'no-store',
    });
    if (req.method === 'HEAD') res.end();
    else createReadStream(file).pipe(res);
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`FAIL - ${name}: ${e instanceof Error ? (e.stack ?? e.message) : e}`);
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

const dist = await buildPage();
const double = await buildDouble();
const requested = [];
const server = await serve(dist, requested);
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: findChromium(),
  headless: true,
  args: [
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-dev-shm-usage',
  ],
});

const consoleCsp = [];
const pageErrors = [];
const foreign = [];

async function openPage({ width = 1100, height = 900, colorScheme = 'light', locale = 'en-US' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, locale, timezoneId: 'Europe/Paris' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  await context.addInitScript(double);
  const page = await context.newPage();
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) consoleCsp.push(m.text());
  });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(origin) && !url.startsWith('data:')) foreign.push(url);
  });
  await page.goto(`${origin}/`);
  await page.getByText('Online').first().waitFor();
  return { context, page };
}

const calls = (page, command) =>
  page.evaluate((c) => window.__bridgeDouble.calls.filter((x) => x.command === c).map((x) => x.args), command);
const violations = (page) => page.evaluate(() => window.__cspViolations);
// The page scrolls inside its main element: grow the window to the whole page for the picture.
async function shot(page, name) {
  const size = page.viewportSize();
  // Parts sized by the window's height grow with it: repeat until the whole page fits.
  for (let i = 0; i < 6; i++) {
    const height = await page.evaluate(() => document.querySelector('main').scrollHeight);
    const current = page.viewportSize().height;
    if (height <= current) break;
    await page.setViewportSize({ width: size.width, height: Math.min(height, 6000) });
  }
  await page.evaluate(() => document.querySelector('main').scrollTo(0, 0));
  await page.screenshot({ path: join(results, `${name}.png`) });
  await page.setViewportSize(size);
}

async function visible(page, text, options = {}) {
  await page.getByText(text, { exact: options.exact ?? false }).first().waitFor({ state: 'visible', timeout: 5000 });
}

async function toTab(page, name) {
  await page.getByRole('tab', { name }).first().click();
}

// The narrowest window the desktop shell allows.
const NARROW = 420;

// The main tabs share the bar's width equally, and every label is whole (on two lines at most).
async function checkMainTabs(page) {
  const tabs = await page.getByRole('tablist').first().getByRole('tab').evaluateAll((list) =>
    list.map((tab) => {
      const label = tab.querySelector('span');
      return {
        width: tab.getBoundingClientRect().width,
        clipped: label.scrollHeight > label.clientHeight + 1 || label.scrollWidth > label.clientWidth + 1,
        text: label.textContent,
      };
    }),
  );
  expect(tabs.length === 4, `four main tabs, got ${tabs.length}`);
  const widths = tabs.map((x) => x.width);
  expect(Math.max(...widths) - Math.min(...widths) < 1, `main tabs of equal width, got ${widths.join('/')}`);
  const clipped = tabs.filter((x) => x.clipped).map((x) => x.text);
  expect(clipped.length === 0, `main tab labels cut: ${clipped.join(', ')}`);
}

// Every family sub-tab fits in its row: nothing to scroll sideways.
async function checkSubTabs(page, label) {
  const row = page.getByRole('tablist').filter({ has: page.getByRole('tab', { name: label, exact: true }) });
  const { scroll, client } = await row.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
  expect(scroll <= client, `family sub-tabs overflow their row: ${scroll} > ${client}`);
}

for (const width of [1100, NARROW]) {
  for (const scheme of ['light', 'dark']) {
    const narrow = width === NARROW;
    // Screenshots of the narrow window carry "narrow" in their names.
    const named = (view) => `${view}${narrow ? '-narrow' : ''}-en-${scheme}`;
    await check(`every view renders its fixture (${width} px, ${scheme})`, async () => {
      const { context, page } = await openPage({ width, colorScheme: scheme });
      try {
        if (narrow) await checkMainTabs(page);
        expect((await page.evaluate(() => document.documentElement.className)) === scheme, 'theme class');
        // Personal view.
        await visible(page, 'Last downloads');
        await visible(page, 'Since installation: 128 files sent, 3.2 GB in total');
        await visible(page, 'Holidays 2025');
        await visible(page, 'browse + download');
        await visible(page, 'expires in 5 days');
        await visible(page, 'no expiry');
        expect((await page.getByText('Recipes', { exact: true }).count()) === 0, 'a family-only share has no card');
        expect((await page.getByRole('heading', { name: 'Scans' }).count()) === 1, 'a family share with a guest link has a card');
        const chips = page.getByRole('list', { name: 'Who is connected?' }).getByRole('listitem');
        expect((await chips.count()) === 2, `two connected chips (Léo once), got ${await chips.count()}`);
        await shot(page, named('personal'));

        // Family view: members, then folders with the member browser, then downloads.
        await toTab(page, 'Family & Friends');
        await visible(page, 'Invite a loved one');
        await visible(page, 'K7QM9-XTR4H');
        await visible(page, 'this computer');
        await visible(page, 'offline, seen 3 days ago');
        await visible(page, 'Expired');
        if (narrow) await checkSubTabs(page, 'Downloads');
        await shot(page, named('family-members'));
        await toTab(page, 'Folders');
        await visible(page, 'Your folders visible to Moreau family');
        await page.getByRole('button', { name: '2 folders' }).click();
        await visible(page, 'Léo’s folders');
        await page.getByRole('button', { name: /^Photos/ }).click();
        await visible(page, 'list truncated (very large share)');
        await page.getByRole('button', { name: 'garden', exact: true }).click();
        await visible(page, 'failed: file not found');
        await visible(page, 'received (the file had changed: current version)');
        const bar = page.getByRole('progressbar');
        expect((await bar.getAttribute('aria-valuenow')) === '28000000', 'running download progress');
        await shot(page, named('family-browser'));
        await toTab(page, 'Downloads');
        await visible(page, 'Files received from the family go to Downloads › Ombrik Share.');
        await visible(page, 'waiting for Mamie Jo\'s computer');
        await shot(page, named('family-downloads'));
        await toTab(page, 'Groups');
        await visible(page, 'Create another group');
        await shot(page, named('family-groups'));

        // Messages view.
        await toTab(page, 'Messages');
        await visible(page, 'I will bake a cake');
        // A narrow window shows the conversation alone; the list is one step back.
        if (!narrow) await visible(page, 'Private messages');
        await page.waitForFunction(() => window.__bridgeDouble.calls.some((c) => c.command === 'chat_read'));
        const reads = await calls(page, 'chat_read');
        expect(reads.length === 1 && reads[0].conv === 'K7QM9-XTR4H', `one chat_read, got ${JSON.stringify(reads)}`);
        const cake = page.getByText('🎂🎉', { exact: true });
        expect((await cake.getAttribute('class')).includes('text-4xl'), 'emoji-only message drawn large');
        await shot(page, named('messages'));
        await page.getByRole('button', { name: 'Emoji' }).click();
        await page.getByRole('gridcell').first().waitFor({ timeout: 10000 });
        await visible(page, 'Smileys & Emotion');
        await shot(page, named('messages-emoji'));
        await page.getByRole('gridcell').first().click();
        const typed = await page.getByRole('textbox', { name: 'Message to everyone in Moreau family' }).inputValue();
        expect(typed.length > 0, 'the chosen emoji is in the composer');
        await page.keyboard.type(' see you');
        await page.keyboard.press('Enter');
        await visible(page, `${typed} see you`, { exact: true });
        const sends = await calls(page, 'chat_send');
        expect(sends.length === 1 && sends[0].to === null && sends[0].group === 'K7QM9-XTR4H', 'chat_send arguments');
        if (narrow) {
          await page.getByRole('button', { name: 'Conversations' }).click();
          await visible(page, 'Private messages');
          await shot(page, named('messages-list'));
        }

        // Settings view.
        await toTab(page, 'Settings');
        await visible(page, 'Launch Ombrik Share at login');
        expect((await page.getByRole('switch').getAttribute('aria-checked')) === 'true', 'autostart switch on');
        await shot(page, named('settings'));
        expect((await violations(page)).length === 0, `CSP violations: ${await violations(page)}`);
      } finally {
        await context.close();
      }
    });
  }
}

await check('a new invitation link is shown once, with its QR code; a revocation asks first', async () => {
  const { context, page } = await openPage();
  try {
    const card = page.locator('section', { has: page.getByRole('heading', { name: 'Holidays 2025' }) });
    await card.getByRole('button', { name: 'Invite someone' }).click();
    await page.getByLabel('Who is this link for?').fill('Ada');
    await card.getByRole('combobox', { name: 'Expiry' }).selectOption('168');
    await card.getByRole('button', { name: 'Create link' }).click();
    await visible(page, 'The link for “Ada” is ready!');
    expect((await card.locator('.qr-box svg').count()) === 1, 'QR code drawn');
    const args = (await calls(page, 'create_invite'))[0];
    expect(args.hours === 168 && args.name === 'Ada' && args.download === true, `create_invite ${JSON.stringify(args)}`);
    await card.getByRole('button', { name: 'Copy link' }).click();
    await card.getByRole('button', { name: 'Copied' }).waitFor();
    await shot(page, 'personal-link-en-light');
    const paul = card.getByRole('listitem').filter({ hasText: 'Paul' });
    await paul.getByRole('button', { name: 'Revoke' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Revoke “Paul”?').waitFor();
    await shot(page, 'confirm-dialog-en-light');
    await dialog.getByRole('button', { name: 'Revoke' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(JSON.stringify(await calls(page, 'revoke')) === '[{"id":"i-paul"}]', 'revoke arguments');
    await card.getByText('Paul', { exact: true }).waitFor({ state: 'detached' });
    expect((await violations(page)).length === 0, 'no CSP violation');
  } finally {
    await context.close();
  }
});

for (const [width, scheme] of [[1100, 'light'], [NARROW, 'light'], [NARROW, 'dark']]) {
  await check(`welcome card and update banner follow the Snapshot (${width} px, ${scheme})`, async () => {
    const { context, page } = await openPage({ width, colorScheme: scheme });
    try {
      await page.evaluate(() => {
        window.__bridgeDouble.state.snapshot.instance = null;
        window.__bridgeDouble.state.snapshot.update = '0.2.0';
      });
      await visible(page, 'Welcome! One last step');
      await visible(page, 'New version 0.2.0 available');
      // The banner sits flush on the header picture.
      const banner = await page.getByRole('status').filter({ hasText: 'New version 0.2.0 available' }).boundingBox();
      const header = await page.locator('header').boundingBox();
      expect(Math.abs(banner.y + banner.height - header.y) < 0.5, `banner ends at ${banner.y + banner.height}, header starts at ${header.y}`);
      expect((await page.locator('#instance').inputValue()).length > 0, 'instance field prefilled');
      await page.locator('#instance').fill('relay.example.net');
      await page.getByRole('button', { name: 'Save' }).click();
      await visible(page, 'Instance set: https://relay.example.net.');
      await shot(page, `welcome${width === NARROW ? '-narrow' : ''}-en-${scheme}`);
    } finally {
      await context.close();
    }
  });
}

// At the narrowest window the labels of every language still fit: the main tabs stay equal
// with whole labels, and the family sub-tabs need no sideways scrolling.
for (const [lang, family, downloads] of [
  ['en', 'Family & Friends', 'Downloads'],
  ['fr', 'Famille et amis', 'Téléchargements'],
  ['es', 'Familia y amigos', 'Descargas'],
]) {
  await check(`tabs fit the narrowest window (${lang})`, async () => {
    const { context, page } = await openPage({ width: NARROW });
    try {
      await page.evaluate((code) => localStorage.setItem('lang', code), lang);
      await page.reload();
      await page.getByRole('tab', { name: family }).waitFor();
      await checkMainTabs(page);
      await toTab(page, family);
      await checkSubTabs(page, downloads);
      if (lang !== 'en') await shot(page, `family-members-narrow-${lang}-light`);
    } finally {
      await context.close();
    }
  });
}

await check('language switches through the settings and reloads the page', async () => {
  const { context, page } = await openPage();
  try {
    await toTab(page, 'Settings');
    const select = page.getByRole('combobox', { name: 'Language' });
    expect((await select.inputValue()) === '', 'system language chosen at first');
    await Promise.all([page.waitForEvent('load'), select.selectOption('fr')]);
    await visible(page, 'Lancer Ombrik Share à l’ouverture de session');
    expect((await page.evaluate(() => document.documentElement.lang)) === 'fr', 'document language fr');
    expect((await page.evaluate(() => localStorage.getItem('lang'))) === 'fr', 'stored lang fr');
    expect((await calls(page, 'set_lang'))[0]?.lang === 'fr', 'backend told fr');
    await shot(page, 'settings-fr-light');
    await toTab(page, 'Personnel');
    await visible(page, 'Depuis l’installation : 128 fichiers envoyés, 3.2 Go au total');
    await shot(page, 'personal-fr-light');
    await toTab(page, 'Messages');
    await visible(page, 'À tout le monde');
    await shot(page, 'messages-fr-light');
    await toTab(page, 'Réglages');
    await Promise.all([page.waitForEvent('load'), page.getByRole('combobox', { name: 'Langue' }).selectOption('es')]);
    await visible(page, 'Iniciar Ombrik Share al iniciar sesión');
    await shot(page, 'settings-es-light');
    await toTab(page, 'Familia y amigos');
    await visible(page, 'Invitar a un ser querido');
    await shot(page, 'family-members-es-light');
    await toTab(page, 'Ajustes');
    await Promise.all([page.waitForEvent('load'), page.getByRole('combobox', { name: 'Idioma' }).selectOption('')]);
    await visible(page, 'Launch Ombrik Share at login');
    expect((await page.evaluate(() => localStorage.getItem('lang'))) === null, 'lang key removed');
    expect((await violations(page)).length === 0, 'no CSP violation');
  } finally {
    await context.close();
  }
});

await check('the "d" key switches the theme, except while typing', async () => {
  const { context, page } = await openPage({ colorScheme: 'dark' });
  try {
    expect((await page.evaluate(() => document.documentElement.className)) === 'dark', 'system dark');
    await toTab(page, 'Settings');
    await page.locator('#instance').focus();
    await page.keyboard.press('d');
    expect((await page.evaluate(() => document.documentElement.className)) === 'dark', 'typing keeps the theme');
    await page.locator('h1').click();
    await page.keyboard.press('d');
    expect((await page.evaluate(() => document.documentElement.className)) === 'light', 'switched to light');
    expect((await page.evaluate(() => localStorage.getItem('theme'))) === 'light', 'stored light');
    await page.reload();
    await page.getByText('Online').first().waitFor();
    expect((await page.evaluate(() => document.documentElement.className)) === 'light', 'kept after reload');
  } finally {
    await context.close();
  }
});

await check('narrow window shows the conversation list after going back', async () => {
  const { context, page } = await openPage({ width: 420, height: 860 });
  try {
    await toTab(page, 'Messages');
    await visible(page, 'I will bake a cake');
    await page.getByRole('button', { name: 'Conversations' }).click();
    await visible(page, 'Private messages');
    expect((await page.getByText('I will bake a cake').count()) === 0, 'pane hidden');
    await shot(page, 'messages-narrow-en-light');
  } finally {
    await context.close();
  }
});

await check('the policy is enforced: an inline script is reported', async () => {
  const { context, page } = await openPage();
  try {
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.head.appendChild(s);
    });
    await page.waitForFunction(() => window.__cspViolations.length > 0);
    expect((await page.evaluate(() => window.__inlineRan)) !== true, 'inline script blocked');
  } finally {
    await context.close();
  }
});

await check('no policy violation, page error or outside request in any view', async () => {
  const expectedCsp = consoleCsp.filter((m) => !/inline/.test(m) || !/script-src/.test(m));
  expect(expectedCsp.length === 0, `console: ${expectedCsp.join(' | ')}`);
  expect(pageErrors.length === 0, `page errors: ${pageErrors.join(' | ')}`);
  expect(foreign.length === 0, `outside requests: ${foreign.join(' ')}`);
  expect(requested.includes('/emojibase/en/data.json'), 'emoji data served from the page assets');
});

await browser.close();
server.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
