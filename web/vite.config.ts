import { defineConfig } from "vite";

// The main page: dist/index.html with its scripts and styles under dist/assets/, which wemd
// serves at /wem (every /wem/* path gets the same page) and /assets/.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2020",
    // The preload polyfill would add code every supported browser already has.
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
