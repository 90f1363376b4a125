#!/usr/bin/env bash
# The web interface: installs its npm packages when needed, checks the types, runs the Vitest
# tests, then the browser test (headless Chromium on the built page, screenshots kept in
# desktop/ui/test-results/). The browser test serves the bundle that the Release build embedded
# when there is one, else it builds its own.
set -euo pipefail
source scripts/setup.sh
ombrik_check_node
embedded=$PWD/build/release/desktop/ui/dist
cd desktop/ui
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run --silent typecheck
npx vitest run
if [ -f "$embedded/index.html" ]; then
  OMBRIK_UI_DIST=$embedded node tests/browser/run.mjs
else
  node tests/browser/run.mjs
fi
