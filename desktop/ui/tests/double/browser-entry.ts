// Installs the backend stand-in into a page before its scripts run (the browser test).
import { makeFixture } from '../fixtures';
import { createBridgeDouble } from './bridge';

const double = createBridgeDouble(makeFixture(Math.floor(Date.now() / 1000)));
window.__OMBRIK_BRIDGE__ = double;
(window as unknown as { __bridgeDouble: typeof double }).__bridgeDouble = double;
