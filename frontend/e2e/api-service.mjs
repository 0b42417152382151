// The reference cloud service (kelvaro-api) for the browser tests of the account screens: started
// on 127.0.0.1 with a fresh database in the test's scratch folder, its log in a file, stopped at
// the end. KELVARO_API_SERVER names the program (CMake sets it for every browser test).
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

export async function startApiService(t) {
  const program = process.env.KELVARO_API_SERVER;
  if (!program || !fs.existsSync(program)) throw new Error(`KELVARO_API_SERVER does not name the service: ${program}`);
  const dir = path.join(t.scratch, "api");
  fs.mkdirSync(dir, { recursive: true });
  const logFile = path.join(dir, "api.log");
  const err = fs.openSync(logFile, "a");
  // Cheap password hashing: the test hashes several.
  const args = [
    "--listen",
    "127.0.0.1",
    "--port",
    "0",
    "--db",
    path.join(dir, "api.db"),
    "--weak-hashes-for-tests",
    "--argon2-memory",
    "8192",
    "--argon2-passes",
    "1",
  ];
  const child = spawn(program, args, { stdio: ["ignore", "pipe", err] });
  fs.closeSync(err);
  const base = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("kelvaro-api did not start within 60 s")), 60000);
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      if (line.startsWith("KELVARO_API_LISTENING=")) {
        clearTimeout(timer);
        resolve(`http://${line.slice("KELVARO_API_LISTENING=".length)}`);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`kelvaro-api ended with ${code}: ${fs.readFileSync(logFile, "utf8")}`));
    });
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.on("exit", resolve));
    child.kill("SIGTERM");
    await ended;
  };
  t.onCleanup(stop);
  return {
    base,
    stop,
    log: () => fs.readFileSync(logFile, "utf8"),
    /** One JSON request to the service as another client would send it. */
    async request(method, urlPath, body, token) {
      const headers = { "Content-Type": "application/json" };
      if (token) headers.Authorization = `Bearer ${token}`;
      const res = await fetch(base + urlPath, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      return { status: res.status, body: await res.json() };
    },
  };
}
