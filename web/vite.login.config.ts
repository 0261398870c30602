import { defineConfig } from "vite";

// The login page is served without credentials, and only /login/assets/ is open then, so it is
// built apart into dist/login with its own assets, after the main page.
export default defineConfig({
  root: "login",
  base: "/login/",
  build: {
    outDir: "../dist/login",
    emptyOutDir: false,
    assetsDir: "assets",
    target: "es2020",
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
