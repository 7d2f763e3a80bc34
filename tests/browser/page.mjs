// Opens a page of chronogramme --html in the system's chromium, headless,
// does what a person would (zoom, a click for the cursor, a hover, a row
// given the focus and its next hold) and prints what the page showed, as
// one JSON object, for the test suite to check.
//
//   node page.mjs --page P.html --chromium /usr/bin/chromium --profil DIR
//                 [--capture P.png] [--curseur S] [--survol LABEL S]
//                 [--focus LABEL]
import { chromium } from 'playwright-core';

const args = process.argv.slice(2);
const opt = {};
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === '--survol') opt.survol = [args[++i], Number(args[++i])];
  else opt[a.slice(2)] = args[++i];
}

const out = { erreurs: [] };
// A closed network: nothing that reaches out, a profile of its own.
const context = await chromium.launchPersistentContext(opt.profil, {
  executablePath: opt.chromium,
  headless: true,
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1200, height: 800 },
});
try {
  const page = context.pages()[0] || await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') out.erreurs.push(m.text()); });
  page.on('pageerror', (e) => out.erreurs.push(String(e)));
  const requests = [];
  page.on('request', (r) => { if (!r.url().startsWith('file:')) requests.push(r.url()); });
  const debut = Date.now();
  await page.goto('file://' + opt.page, { waitUntil: 'load' });
  await page.waitForFunction(() => window.chronogramme !== undefined);
  out.ouverture_ms = Date.now() - debut;
  out.requetes = requests;
  out.titre = await page.textContent('#titre');
  out.rangees = await page.$$eval('.rangee', (els) => els.map((e) => e.textContent));
  out.vue = await page.evaluate(() => window.chronogramme.vue());
  out.legende = await page.textContent('#legende');

  if (opt.curseur !== undefined) {
    const x = await page.evaluate((s) => window.chronogramme.x(s), Number(opt.curseur));
    const box = await page.locator('#toile').boundingBox();
    await page.mouse.click(x, box.y + 5);
    out.curseur = await page.textContent('#curseur-details');
  }
  if (opt.survol) {
    const [nom, s] = opt.survol;
    const x = await page.evaluate((t) => window.chronogramme.x(t), s);
    const y = await page.evaluate((n) => window.chronogramme.y(n), nom);
    await page.mouse.move(x, y);
    out.infobulle = await page.textContent('#infobulle');
    await page.mouse.move(0, 0);
  }
  if (opt.focus) {
    await page.locator('.rangee', { hasText: opt.focus }).first().focus();
    await page.keyboard.press('ArrowRight');
    out.selection = await page.textContent('#detail');
  }
  // Zoom in with the key, then with the button, then back to the whole run.
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('+');
  out.vue_touche = await page.evaluate(() => window.chronogramme.vue());
  await page.click('#plus');
  out.vue_bouton = await page.evaluate(() => window.chronogramme.vue());
  const box = await page.locator('#toile').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + 40);
  await page.mouse.wheel(0, 400);
  out.vue_molette = await page.evaluate(() => window.chronogramme.vue());
  await page.keyboard.press('0');
  out.vue_tout = await page.evaluate(() => window.chronogramme.vue());
  if (opt.capture) {
    if (opt.curseur !== undefined) {
      const x = await page.evaluate((s) => window.chronogramme.x(s), Number(opt.curseur));
      await page.mouse.click(x, box.y + 5);
    }
    await page.screenshot({ path: opt.capture, fullPage: true });
  }
} finally {
  await context.close();
}
process.stdout.write(JSON.stringify(out) + '\n');
