#!/usr/bin/env bash
# Installs the front end's packages, builds it, fails when the committed dist/
# differs from a fresh build, then runs the unit tests and the browser tests.
set -euo pipefail
ui=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$ui")
cd "$ui"

npm ci --no-audit --no-fund --loglevel=error >/dev/null

fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
npx vite build --outDir "$fresh" --emptyOutDir --logLevel error
if ! diff -r "$fresh" "$root/dist" >/dev/null; then
  diff -rq "$fresh" "$root/dist" || true
  echo "dist/ is out of date with ui/: run 'npm run build' in ui/ and commit dist/" >&2
  exit 1
fi
files=$(find "$root/dist" -type f | wc -l)
if [[ $files -ne 3 ]]; then
  echo "dist/ must hold exactly three files, found $files" >&2
  exit 1
fi
echo "front end: $(cat "$root"/dist/index.html "$root"/dist/assets/* | wc -c) bytes in dist/ (target: under 153600)"

node --test tests/
node --test "$root/tests/e2e/ui/"
