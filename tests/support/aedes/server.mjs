// The aedes broker of the tests: one broker on the listeners the command line asks for, on 127.0.0.1.
// Started and stopped by tests/support/aedes.cpp; it ends when its standard input closes, so it never
// outlives the test that started it.
//
//   node server.mjs --tcp PORT [--tls PORT] [--ws PORT] [--wss PORT] [--unix PATH]
//                   [--cert PEM --key PEM] [--user NAME --password TEXT] [--deny PREFIX]...
//
// --user: only that user name with that password may connect (CONNACK 4 otherwise).
// --deny: subscriptions to filters that start with PREFIX are refused (SUBACK 0x80).
import { Aedes } from 'aedes';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import tls from 'node:tls';
import { WebSocketServer, createWebSocketStream } from 'ws';

function parse(argv) {
  const o = { deny: [] };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`${argv[i]} needs a value`);
    if (key === 'deny') o.deny.push(value);
    else o[key] = value;
  }
  return o;
}

const o = parse(process.argv.slice(2));
const broker = await Aedes.createBroker();

broker.authenticate = (client, username, password, done) => {
  if (o.user === undefined) return done(null, true);
  if (username === o.user && password !== undefined && password.toString() === o.password) {
    return done(null, true);
  }
  const error = new Error('bad user name or password');
  error.returnCode = 4;
  return done(error, null);
};

broker.authorizeSubscribe = (client, subscription, done) => {
  // null for the subscription: refused in the SUBACK, the connection stays.
  if (o.deny.some((prefix) => subscription.topic.startsWith(prefix))) return done(null, null);
  return done(null, subscription);
};

const servers = [];
function listen(server, where, what) {
  servers.push(server);
  server.on('error', (e) => {
    console.error(`aedes: ${what} on ${where}: ${e.message}`);
    process.exit(1);
  });
  if (typeof where === 'string') server.listen(where, () => console.log(`aedes: ${what} on ${where}`));
  else server.listen(where, '127.0.0.1', () => console.log(`aedes: ${what} on 127.0.0.1:${where}`));
}

function websockets(server) {
  // Any path; MQTT clients ask for the subprotocol "mqtt".
  const wss = new WebSocketServer({
    server,
    handleProtocols: (protocols) => (protocols.has('mqtt') ? 'mqtt' : false),
  });
  wss.on('connection', (socket, request) => broker.handle(createWebSocketStream(socket), request));
}

const tlsOptions = () => ({ cert: fs.readFileSync(o.cert), key: fs.readFileSync(o.key) });

if (o.tcp) listen(net.createServer(broker.handle), Number(o.tcp), 'tcp');
if (o.tls) listen(tls.createServer(tlsOptions(), broker.handle), Number(o.tls), 'tls');
if (o.unix) {
  fs.rmSync(o.unix, { force: true });
  listen(net.createServer(broker.handle), o.unix, 'unix');
}
if (o.ws) {
  const server = http.createServer();
  websockets(server);
  listen(server, Number(o.ws), 'ws');
}
if (o.wss) {
  const server = https.createServer(tlsOptions());
  websockets(server);
  listen(server, Number(o.wss), 'wss');
}

function stop() {
  for (const s of servers) s.close();
  broker.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 1000).unref();
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
// The test's end, however it ends: the write end of our standard input closes with it.
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
