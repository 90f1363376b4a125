// Writes a C++ source that holds every file of the built web interface: its URL path, its bytes
// and its MIME type, sorted by path for the lookup in desktop/ui/assets.hpp.
// Usage: node build/embed.mjs <built folder> <output .cpp>. The output is rewritten only when its
// content changes, so that an unchanged build compiles nothing again.
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { extname, join, relative, sep } from 'node:path';

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.txt': 'text/plain; charset=utf-8',
};

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    return entry.isDirectory() ? filesUnder(path) : entry.isFile() ? [path] : [];
  });
}

// A C++ string literal of the bytes, cut into lines; every escape is three octal digits, so a
// digit that follows one is never read as part of it.
function literal(bytes) {
  const lines = [];
  let line = '';
  for (const byte of bytes) {
    if (byte === 0x22) line += '\\"';
    else if (byte === 0x5c) line += '\\\\';
    else if (byte >= 0x20 && byte < 0x7f && byte !== 0x3f) line += String.fromCharCode(byte);
    else line += '\\' + byte.toString(8).padStart(3, '0');
    if (line.length >= 120) {
      lines.push(`"${line}"`);
      line = '';
    }
  }
  if (line || lines.length === 0) lines.push(`"${line}"`);
  return lines.join('\n    ');
}

const [, , distDir, output] = process.argv;
if (!distDir || !output) {
  console.error('usage: node build/embed.mjs <built folder> <output .cpp>');
  process.exit(2);
}
const files = filesUnder(distDir)
  .map((file) => ({ file, path: '/' + relative(distDir, file).split(sep).join('/') }))
  .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
if (!files.some((f) => f.path === '/index.html')) {
  console.error(`embed: ${distDir} has no index.html`);
  process.exit(1);
}

const cString = (text) => JSON.stringify(text);
let source = `// Generated from the built web interface by desktop/ui/build/embed.mjs: do not edit.
#include "desktop/ui/assets.hpp"

#include <algorithm>
#include <array>

namespace ombrik::desktop::ui {
namespace {

`;
files.forEach(({ file }, i) => {
  source += `constexpr char k_file_${i}[] =\n    ${literal(readFileSync(file))};\n\n`;
});
source += `constexpr std::array<Asset, ${files.length}> k_assets{{\n`;
files.forEach(({ file, path }, i) => {
  const mime = MIME[extname(file).toLowerCase()] ?? 'application/octet-stream';
  source += `    {${cString(path)}, std::string_view(k_file_${i}, sizeof(k_file_${i}) - 1), ${cString(mime)}},\n`;
});
source += `}};

}  // namespace

std::span<const Asset> all_assets() { return k_assets; }

std::optional<Asset> find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  auto it = std::lower_bound(k_assets.begin(), k_assets.end(), path,
                             [](const Asset& asset, std::string_view p) { return asset.path < p; });
  if (it == k_assets.end() || it->path != path) return std::nullopt;
  return *it;
}

}  // namespace ombrik::desktop::ui
`;

if (!existsSync(output) || readFileSync(output, 'utf8') !== source) writeFileSync(output, source);
