// RelayProxy stands between the programs and the test relay on the port
// the build connects to, and passes every request and answer through as
// they are. On the test's word it misbehaves, for the posts of a message
// into a friend's mailbox only, the way a network or a relay does:
//   "lose"   the relay takes the post, and its answer never reaches the
//            program: the connection is cut instead
//   "refuse" the post reaches the relay without its authorization, so the
//            relay itself refuses it
// It can also hold the reads of a mailbox until told to let them go, as a
// relay slow to answer them would: a sync pass then stays under way.
// Everything else, friend requests included, always passes untouched.
import { createServer, request } from "node:http";
import { connect } from "node:net";

// A post of a delivery into someone's mailbox: POST /v1/mailbox/<hex>.
const DELIVERY = /^\/v1\/mailbox\/[0-9a-f]+$/i;
// A read of one's own mailbox: GET /v1/mailbox?after=<n>.
const READ = "/v1/mailbox";

// Headers that belong to one hop; the proxy makes its own.
const HOP = new Set(["connection", "keep-alive", "expect", "proxy-connection", "transfer-encoding", "upgrade"]);

export class RelayProxy {
  // start listens on `port` and forwards to the relay on `target`.
  static async start(port, target) {
    const proxy = new RelayProxy(target);
    await new Promise((resolve, reject) => {
      proxy.server.once("error", reject);
      proxy.server.listen(port, "127.0.0.1", resolve);
    });
    return proxy;
  }

  constructor(target) {
    this.target = target;
    this.mode = "pass";
    // How many delivery posts each misbehaviour met.
    this.met = { lose: 0, refuse: 0, held: 0 };
    // The mailbox reads held back, while holding; else null.
    this.held = null;
    this.sockets = new Set();
    this.server = createServer((req, res) => this.forward(req, res));
    // Long reads of the mailbox stay open as long as the relay keeps them.
    this.server.requestTimeout = 0;
    this.server.headersTimeout = 0;
    this.server.keepAliveTimeout = 60_000;
    this.server.on("connection", (socket) => {
      this.sockets.add(socket);
      socket.once("close", () => this.sockets.delete(socket));
    });
    this.server.on("upgrade", (req, socket, head) => this.tunnel(req, socket, head));
  }

  // misbehave sets what the next delivery posts meet: "lose", "refuse" or
  // "pass".
  misbehave(mode) {
    this.mode = mode;
  }

  // holdReads holds every mailbox read from now on until letReadsGo.
  holdReads() {
    this.held ??= [];
  }

  // letReadsGo sends the held reads on, and every later one at once.
  letReadsGo() {
    const held = this.held ?? [];
    this.held = null;
    for (const send of held) {
      send();
    }
  }

  forward(req, res) {
    if (this.held !== null && req.method === "GET" && req.url.split("?")[0] === READ) {
      this.met.held += 1;
      this.held.push(() => this.forward(req, res));
      return;
    }
    const delivery = req.method === "POST" && DELIVERY.test(req.url.split("?")[0]);
    const mode = delivery ? this.mode : "pass";
    if (mode !== "pass") {
      this.met[mode] += 1;
    }
    const headers = {};
    for (const [name, value] of Object.entries(req.headers)) {
      if (!HOP.has(name) && !(mode === "refuse" && name === "authorization")) {
        headers[name] = value;
      }
    }
    const upstream = request({ host: "127.0.0.1", port: this.target, method: req.method, path: req.url, headers }, (answer) => {
      if (mode === "lose") {
        // The relay answered, so it kept the post; the program never hears.
        answer.resume();
        answer.once("end", () => req.socket.destroy());
        return;
      }
      const out = {};
      for (const [name, value] of Object.entries(answer.headers)) {
        if (!HOP.has(name)) {
          out[name] = value;
        }
      }
      res.writeHead(answer.statusCode, out);
      answer.pipe(res);
    });
    upstream.on("error", () => req.socket.destroy());
    // A held read's request ended while it waited.
    if (req.readableEnded) {
      upstream.end();
    } else {
      req.pipe(upstream);
    }
  }

  tunnel(req, socket, head) {
    const upstream = connect(this.target, "127.0.0.1", () => {
      const lines = [`${req.method} ${req.url} HTTP/${req.httpVersion}`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) {
        lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      }
      upstream.write(lines.join("\r\n") + "\r\n\r\n");
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on("error", () => socket.destroy());
    socket.on("error", () => upstream.destroy());
  }

  async stop() {
    for (const socket of this.sockets) {
      socket.destroy();
    }
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// freePort answers a port nothing on 127.0.0.1 listens on now.
export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}
