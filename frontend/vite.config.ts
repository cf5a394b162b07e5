import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    // The launcher embeds dist/ into its binary.
    outDir: "dist",
    emptyOutDir: true,
    // The page's policy allows scripts from files only.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // One bundle, embedded in the launcher and read from memory.
    chunkSizeWarningLimit: 1500,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // A first render under jsdom takes seconds on a loaded machine; the
    // default 5 s ceiling failed whole files there.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
