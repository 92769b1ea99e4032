// Generates the TypeScript message types of the console topics from the
// repository's proto/ folder into src/gen (not committed), with protoc and the
// protoc-gen-es plugin of node_modules.
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, rmSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const app = join(here, "..");
const protoRoot = join(app, "..", "proto");
const out = join(app, "src", "gen");

function protoFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return protoFiles(path);
    return name.endsWith(".proto") ? [relative(protoRoot, path)] : [];
  });
}

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const plugin = join(app, "node_modules", ".bin", "protoc-gen-es");
execFileSync(
  "protoc",
  [`--plugin=protoc-gen-es=${plugin}`, `--es_out=${out}`, "--es_opt=target=ts,import_extension=none",
    `-I${protoRoot}`, ...protoFiles(protoRoot).sort()],
  { stdio: "inherit" },
);
