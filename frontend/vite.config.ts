import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The entry document lives in src/ so that frontend/index.html stays the stand-in page that the
// program embeds when the page has not been built.
// Every browser that shows the page reads WOFF2; the icon font's TrueType fallback would only
// add 400 KB to the program.
const woff2Only: Plugin = {
  name: "kelvaro-woff2-only",
  enforce: "pre",
  transform(code, id) {
    if (!id.includes("@fortawesome") || !id.endsWith(".css")) return null;
    return code.replace(/,\s*url\([^)]*\.ttf\)\s*format\("truetype"\)/g, "");
  },
};

export default defineConfig({
  plugins: [woff2Only],
  root: "src",
  base: "/",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    // Every file is sealed and served by the program; no inline data for scripts.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
    modulePreload: { polyfill: false },
    rollupOptions: {
      // Fluent's packages mark themselves "use client" for server renderers; meaningless here.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: {
    root: ".",
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
