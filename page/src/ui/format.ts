// The page's house formats for sizes, times, dates, counts and lists. Every
// date goes through the British English locale with the 24-hour clock, never
// the user's own locale, so every screen reads the same on every machine.

const UNITS = ["KB", "MB", "GB", "TB"] as const;

// pickUnit answers the largest unit (from KB up to TB) that keeps `bytes`
// under 1,024 of it; the caller has checked bytes >= 1,024.
function pickUnit(bytes: number): { size: number; name: string } {
  let size = 1024;
  let index = 0;
  while (index < UNITS.length - 1 && bytes / size >= 1024) {
    size *= 1024;
    index += 1;
  }
  return { size, name: UNITS[index] };
}

// amount prints a quotient with 0 decimals from 100 up, 1 from 10 up, else 2,
// and drops trailing zeros and a bare decimal point.
function amount(value: number): string {
  const decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  const text = value.toFixed(decimals);
  return text.includes(".") ? text.replace(/0+$/, "").replace(/\.$/, "") : text;
}

const wholeBytes = (bytes: number) => Math.max(0, Math.round(Number.isFinite(bytes) ? bytes : 0));

// formatBytes: "0 bytes", "1 byte", "1.5 KB", "500 MB".
export function formatBytes(bytes: number): string {
  const n = wholeBytes(bytes);
  if (n < 1024) {
    return `${n} ${n === 1 ? "byte" : "bytes"}`;
  }
  const unit = pickUnit(n);
  return `${amount(n / unit.size)} ${unit.name}`;
}

// formatByteProgress: the done amount in the total's unit, "0.5 of 1 KB";
// under 1,024 bytes in all, "100 of 500 bytes".
export function formatByteProgress(done: number, total: number): string {
  const all = wholeBytes(total);
  const part = Math.max(0, Number.isFinite(done) ? done : 0);
  if (all < 1024) {
    return `${Math.round(part)} of ${formatBytes(all)}`;
  }
  const unit = pickUnit(all);
  return `${amount(part / unit.size)} of ${amount(all / unit.size)} ${unit.name}`;
}

const LOCALE = "en-GB";

// Formatters are built once: constructing Intl formatters is costly and a
// timeline formats hundreds of times per draw.
const clock = new Intl.DateTimeFormat(LOCALE, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
const dayLong = new Intl.DateTimeFormat(LOCALE, { weekday: "long", day: "numeric", month: "long" });
const dayLongYear = new Intl.DateTimeFormat(LOCALE, { weekday: "long", day: "numeric", month: "long", year: "numeric" });
const fullDate = new Intl.DateTimeFormat(LOCALE, {
  weekday: "long",
  day: "numeric",
  month: "long",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  hourCycle: "h23",
});
const shortDate = new Intl.DateTimeFormat(LOCALE, { day: "numeric", month: "long" });

// formatClock: "00:05" for five past midnight.
export function formatClock(ms: number): string {
  return clock.format(ms);
}

// formatTimeOfDay is the clock time under the name the message screens use.
export const formatTimeOfDay = formatClock;

// formatDayLabel: "Monday 14 December", with the year when it is not now's.
export function formatDayLabel(ms: number, now: number = Date.now()): string {
  const sameYear = new Date(ms).getFullYear() === new Date(now).getFullYear();
  return (sameYear ? dayLong : dayLongYear).format(ms);
}

// formatFullDate: weekday, day, month, year and the 24-hour time.
export function formatFullDate(ms: number): string {
  return fullDate.format(ms);
}

// dayKey tells two times apart by local calendar day; the month counts from 0.
export function dayKey(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

// formatShortDate: "14 December".
export function formatShortDate(ms: number): string {
  return shortDate.format(ms);
}

// formatLongDay: the day label without the locale's first comma, whichever
// engine draws it.
export function formatLongDay(ms: number): string {
  return dayLong.format(ms).replace(",", "");
}

// formatMoment: "today at 09:30" or "14 December at 09:30".
export function formatMoment(ms: number, now: number = Date.now()): string {
  const day = dayKey(ms) === dayKey(now) ? "today" : formatShortDate(ms);
  return `${day} at ${formatTimeOfDay(ms)}`;
}

// plural: "1 file", "0 files", "2 files".
export function plural(count: number, singular: string, pluralWord: string): string {
  return `${count} ${count === 1 ? singular : pluralWord}`;
}

// joinList: "a", "a and b", "a, b and c" (no comma before "and").
export function joinList(items: readonly string[]): string {
  if (items.length <= 1) {
    return items[0] ?? "";
  }
  return `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`;
}
