// The engine the browser tests run in: "chromium" (Playwright) unless ORLIX_ENGINE=webkit
// (WebKitGTK through its WebDriver).
export const ENGINE = process.env.ORLIX_ENGINE === "webkit" ? "webkit" : "chromium";
