// Serves the emoji data of the picker from the program's own assets: the data and message
// files of each interface language are copied into the build under "/emojibase/<lang>/", and
// the development server answers the same paths from the installed package.
import { createReadStream, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Plugin } from 'vite';

const require = createRequire(import.meta.url);
export const EMOJIBASE_LOCALES = ['en', 'es', 'fr'] as const;
const FILES = ['data.json', 'messages.json'] as const;

function sourceOf(locale: string, file: string): string {
  return require.resolve(`emojibase-data/${locale}/${file}`);
}

export function emojibaseAssets(): Plugin {
  return {
    name: 'ombrik-emojibase-assets',
    configureServer(server) {
      server.middlewares.use('/emojibase', (req, res, next) => {
        const match = /^\/([a-z]+)\/([a-z]+\.json)$/.exec(req.url ?? '');
        const locale = match?.[1] ?? '';
        const file = match?.[2] ?? '';
        if (!(EMOJIBASE_LOCALES as readonly string[]).includes(locale) || !(FILES as readonly string[]).includes(file)) {
          next();
          return;
        }
        res.setHeader('Content-Type', 'application/json');
        if (req.method === 'HEAD') {
          res.end();
          return;
        }
        createReadStream(sourceOf(locale, file)).pipe(res);
      });
    },
    generateBundle() {
      for (const locale of EMOJIBASE_LOCALES) {
        for (const file of FILES) {
          this.emitFile({
            type: 'asset',
            fileName: `emojibase/${locale}/${file}`,
            source: readFileSync(sourceOf(locale, file)),
          });
        }
      }
    },
  };
}
