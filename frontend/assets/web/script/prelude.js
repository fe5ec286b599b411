// The browser page of orvik: sign-in, the machines of every registered data
// root, the live screen with keyboard and mouse, devices, settings and
// networks. It talks only to the web service that served it; every text that
// comes from the service goes into the page through textContent.
"use strict";

// The worker that reads the screen socket runs this same script (the page's
// policy loads scripts from the service only); it needs none of the page.
if (typeof document === "undefined") screenWorker();
