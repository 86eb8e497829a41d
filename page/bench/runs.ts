// How long each benchmark runs. The test run sets ORVANE_BENCH_ONCE to run
// every benchmark a single time, which shows that they still run without
// measuring anything; a measurement leaves it unset and takes vitest's
// defaults. The page's types know no Node globals, hence the cast.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;

export const once = Boolean(env.ORVANE_BENCH_ONCE);

export const runs = once ? { time: 0, iterations: 1, warmupTime: 0, warmupIterations: 0 } : {};
