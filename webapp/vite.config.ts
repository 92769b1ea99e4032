import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The console is built into ../web, which the broker embeds; the pages keep
// their names there (index.html, tank.html, tank_teleop.html).
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: resolve(__dirname, "../web"),
    emptyOutDir: true,
    assetsDir: "assets",
    rollupOptions: {
      input: {
        index: resolve(__dirname, "index.html"),
        tank: resolve(__dirname, "tank.html"),
        tank_teleop: resolve(__dirname, "tank_teleop.html"),
      },
    },
  },
  test: { include: ["test/**/*.test.{ts,tsx}"], environment: "node" },
});
