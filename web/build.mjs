// Builds the page into dist/ (or the directory given as the first argument):
// index.html, app.js (the page's code with uPlot bundled in) and app.css.
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] || join(here, 'dist');
const nodeModules = process.argv[3] || join(here, 'node_modules');
mkdirSync(out, { recursive: true });
// The packages live where the build installed them (npm ci in the build
// directory), not beside this file: resolve esbuild from there.
const { build } = createRequire(join(nodeModules, 'noop.js'))('esbuild');

await build({
  entryPoints: [join(here, 'src', 'app.js')],
  bundle: true,
  minify: true,
  format: 'iife',
  target: 'es2020',
  nodePaths: [nodeModules],
  outfile: join(out, 'app.js'),
  logLevel: 'warning',
});
const css = readFileSync(join(nodeModules, 'uplot', 'dist', 'uPlot.min.css'), 'utf8') + '\n' +
  readFileSync(join(here, 'src', 'style.css'), 'utf8');
writeFileSync(join(out, 'app.css'), css);
writeFileSync(join(out, 'index.html'), readFileSync(join(here, 'src', 'index.html'), 'utf8'));
