// The browser side of the engine's WebRTC tests: headless Chromium, driven through
// playwright-core, makes the peer connections and data channels of a guest. The test program
// speaks to this script in JSON lines: each request on standard input is {"id", "op", ...} and
// gets one answer {"id", ...} (or {"id", "error"}) on standard output. Bytes travel as hex, so
// the page carries bytes only: the test program encodes requests and decodes answers.
//
//   offer   {pc}                  a new peer connection's offer, once its candidates are gathered
//   answer  {pc, sdp}             sets the host's answer and waits for "connected"
//   open    {pc, body, text, keep} a new data channel; sends `body` as its first message
//   send    {channel, body}       one more message on a channel
//   wait    {channel, bytes?, timeout_ms} until the channel closed (or received `bytes`)
//   close   {channel}             the guest closes the channel
//   state   {pc, timeout_ms}      waits until the peer connection is no longer connected
//   quit                          closes the browser and ends the script
//
// OMBRIK_CHROMIUM names the browser (default: chromium on PATH).
import { spawnSync } from 'node:child_process';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

function findChromium() {
  if (process.env.OMBRIK_CHROMIUM) return process.env.OMBRIK_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).stdout.trim();
    if (found) return found;
  }
  throw new Error('chromium not found: install it or set OMBRIK_CHROMIUM');
}

// Runs in the page: the guest's connections and channels, by the test's numbers.
function installGuest() {
  const pcs = new Map();
  const channels = new Map();
  let nextChannel = 1;

  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const unhex = (text) => {
    const out = new Uint8Array(text.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(text.substr(2 * i, 2), 16);
    return out;
  };
  const until = (done, timeoutMs, what) =>
    new Promise((resolve, reject) => {
      const limit = Date.now() + timeoutMs;
      const poll = () => {
        if (done()) resolve();
        else if (Date.now() > limit) reject(new Error(`timed out waiting for ${what}`));
        else setTimeout(poll, 10);
      };
      poll();
    });
  const pcOf = (id) => {
    const pc = pcs.get(id);
    if (!pc) throw new Error(`no peer connection ${id}`);
    return pc;
  };
  const channelOf = (id) => {
    const c = channels.get(id);
    if (!c) throw new Error(`no channel ${id}`);
    return c;
  };
  const payload = (bytes, text) => (text ? new TextDecoder().decode(bytes) : bytes);

  window.guest = {
    async offer({ pc }) {
      const conn = new RTCPeerConnection({ iceServers: [] });
      pcs.set(pc, conn);
      // A channel agreed out of band puts the data section in the offer without opening a
      // channel on the host.
      conn.createDataChannel('signal', { negotiated: true, id: 1023 });
      await conn.setLocalDescription(await conn.createOffer());
      await until(() => conn.iceGatheringState === 'complete', 20000, 'the ICE gathering');
      return { sdp: conn.localDescription.sdp };
    },

    async answer({ pc, sdp, timeout_ms }) {
      const conn = pcOf(pc);
      await conn.setRemoteDescription({ type: 'answer', sdp });
      const settled = () => ['failed', 'closed'].includes(conn.connectionState) ||
        (conn.connectionState === 'connected' && conn.sctp && conn.sctp.state === 'connected');
      await until(settled, timeout_ms ?? 20000, 'the connection').catch(() => {});
      return { state: conn.connectionState, sctp: conn.sctp ? conn.sctp.state : 'none' };
    },

    async open({ pc, body, text, keep }) {
      const conn = pcOf(pc);
      const id = nextChannel++;
      const dc = conn.createDataChannel(`request-${id}`);
      dc.binaryType = 'arraybuffer';
      const record = { dc, sizes: [], chunks: [], received: 0, closed: false, keep: !!keep };
      dc.onmessage = (e) => {
        const bytes = typeof e.data === 'string' ? new TextEncoder().encode(e.data)
                                                 : new Uint8Array(e.data);
        record.sizes.push(bytes.length);
        record.received += bytes.length;
        if (record.keep) record.chunks.push(bytes);
      };
      dc.onclose = () => { record.closed = true; };
      channels.set(id, record);
      await until(() => dc.readyState === 'open', 20000, 'the channel to open');
      dc.send(payload(unhex(body), text));
      return { channel: id };
    },

    async send({ channel, body, text }) {
      channelOf(channel).dc.send(payload(unhex(body), text));
      return {};
    },

    async wait({ channel, bytes, timeout_ms }) {
      const c = channelOf(channel);
      const enough = () => c.closed || (bytes !== undefined && c.received >= bytes);
      const timedOut = await until(enough, timeout_ms ?? 30000, 'the channel').then(
        () => false, () => true);
      let all = '';
      if (c.keep) {
        const joined = new Uint8Array(c.received);
        let at = 0;
        for (const chunk of c.chunks) { joined.set(chunk, at); at += chunk.length; }
        all = hex(joined);
      }
      return { closed: c.closed, timed_out: timedOut, received: c.received, sizes: c.sizes,
               bytes: all };
    },

    async close({ channel }) {
      channelOf(channel).dc.close();
      return {};
    },

    async state({ pc, timeout_ms }) {
      const conn = pcOf(pc);
      const gone = () => conn.connectionState !== 'connected' ||
        (conn.sctp !== null && conn.sctp.state === 'closed');
      const timedOut = await until(gone, timeout_ms ?? 30000, 'the peer connection to end').then(
        () => false, () => true);
      return { timed_out: timedOut, connection: conn.connectionState,
               ice: conn.iceConnectionState,
               dtls: conn.sctp ? conn.sctp.transport.state : 'none',
               sctp: conn.sctp ? conn.sctp.state : 'none' };
    },
  };
}

const args = ['--disable-features=WebRtcHideLocalIpsWithMdns'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
const page = await browser.newPage();
await page.setContent('<!doctype html><title>guest</title>');
await page.evaluate(installGuest);

const write = (message) => process.stdout.write(JSON.stringify(message) + '\n');
write({ ready: true });

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const request = JSON.parse(line);
  if (request.op === 'quit') break;
  // Answered as they finish: a long wait does not hold back other requests.
  page.evaluate(([op, req]) => window.guest[op](req), [request.op, request]).then(
    (result) => write({ id: request.id, ...result }),
    (error) => write({ id: request.id, error: String(error && error.message ? error.message : error) }),
  );
}
await browser.close();
