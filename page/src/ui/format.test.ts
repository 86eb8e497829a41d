import { beforeAll, describe, expect, it } from "vitest";

// Day boundaries depend on the zone: pin one before the formats load, so the
// formatters and Date agree on it.
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "Europe/London";
let f: typeof import("./format");
beforeAll(async () => {
  f = await import("./format");
});

const KB = 1024;
const MB = KB * 1024;
const TB = MB * 1024 * 1024;

describe("byte sizes", () => {
  it.each([
    [0, "0 bytes"],
    [1, "1 byte"],
    [2, "2 bytes"],
    [-5, "0 bytes"],
    [1023, "1023 bytes"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [12.345 * KB, "12.3 KB"],
    [123.45 * KB, "123 KB"],
    [1048575, "1024 KB"], // 1,023.999 KB rounds up without leaving KB
    [10485760, "10 MB"],
    [524288000, "500 MB"],
    [2 * TB, "2 TB"],
    [2048 * TB, "2048 TB"], // nothing above TB
    [1.5 * MB + 0.4, "1.5 MB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(f.formatBytes(bytes)).toBe(text);
  });

  it.each([
    [512, 1024, "0.5 of 1 KB"],
    [100, 500, "100 of 500 bytes"],
    [99.6, 500, "100 of 500 bytes"],
    [-3, 1, "0 of 1 byte"],
    [0, 10 * MB, "0 of 10 MB"],
    [512 * KB, 10 * MB, "0.5 of 10 MB"],
    [5 * MB, 1.5 * MB * 1024, "0 of 1.5 GB"],
  ])("%d of %d reads %s", (done, total, text) => {
    expect(f.formatByteProgress(done, total)).toBe(text);
  });
});

describe("times and dates", () => {
  const now = new Date(2026, 11, 16, 15, 30).getTime();

  it("reads times on the 24-hour clock", () => {
    expect(f.formatClock(new Date(2026, 11, 16, 0, 5).getTime())).toBe("00:05");
    expect(f.formatTimeOfDay(new Date(2026, 11, 16, 23, 59).getTime())).toBe("23:59");
  });

  it.each([
    ["this year", new Date(2026, 11, 14, 9, 0), /^Monday,? 14 December$/],
    ["another year", new Date(2025, 0, 3, 9, 0), /^Friday,? 3 January 2025$/],
  ])("labels a day of %s", (_why, date, pattern) => {
    expect(f.formatDayLabel(date.getTime(), now)).toMatch(pattern);
  });

  it("writes the long day without a comma and the short date", () => {
    const t = new Date(2026, 11, 14, 9, 0).getTime();
    expect(f.formatLongDay(t)).toBe("Monday 14 December");
    expect(f.formatShortDate(t)).toBe("14 December");
    expect(f.formatFullDate(t)).toMatch(/^Monday,? 14 December 2026,? (at )?09:00$/);
  });

  it("keys days by local year, month from 0 and day", () => {
    expect(f.dayKey(new Date(2026, 0, 5, 23, 59).getTime())).toBe("2026-0-5");
    expect(f.dayKey(new Date(2026, 0, 6, 0, 0).getTime())).toBe("2026-0-6");
  });

  it.each([
    ["earlier today", new Date(2026, 11, 16, 0, 5), "today at 00:05"],
    ["yesterday", new Date(2026, 11, 15, 23, 50), "15 December at 23:50"],
  ])("reads a moment %s", (_why, date, text) => {
    expect(f.formatMoment(date.getTime(), now)).toBe(text);
  });
});

describe("counts and lists", () => {
  it.each([
    [0, "0 files"],
    [1, "1 file"],
    [2, "2 files"],
  ])("plural of %d", (n, text) => {
    expect(f.plural(n, "file", "files")).toBe(text);
  });

  it.each([
    [[], ""],
    [["ada"], "ada"],
    [["ada", "bo"], "ada and bo"],
    [["ada", "bo", "cy"], "ada, bo and cy"],
  ])("joins %j", (items, text) => {
    expect(f.joinList(items)).toBe(text);
  });
});
