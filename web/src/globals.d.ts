// Constants the page build puts in (see vite.config.ts).
declare const __BRUSHLOOM_VERSION__: string
declare const __BRUSHLOOM_PROJECT_URL__: string
declare const __BRUSHLOOM_RELEASE_URL__: string
