// Formatting rules shared by every view: sizes, relative times, expiry, dates and rates.
import type { Lang, Texts } from './i18n/texts';

/** A byte count with the language's units; one decimal above bytes, in `locale`'s number format. */
export function sizeText(bytes: number, units: Texts['units'], locale?: string): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${bytes} ${units[0]}`;
  const number = value.toLocaleString(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  return `${number} ${units[unit]}`;
}

function relative(lang: Lang): Intl.RelativeTimeFormat {
  return new Intl.RelativeTimeFormat(lang, { style: 'short' });
}

export function nowSecs(): number {
  return Math.floor(Date.now() / 1000);
}

/** How long ago the Unix time `at` was, in minutes (at least 1), hours or days. */
export function agoText(at: number, lang: Lang, now: number = Date.now() / 1000): string {
  const elapsed = Math.max(0, now - at);
  const rtf = relative(lang);
  if (elapsed < 3600) return rtf.format(-Math.max(1, Math.round(elapsed / 60)), 'minute');
  if (elapsed < 86400) return rtf.format(-Math.round(elapsed / 3600), 'hour');
  return rtf.format(-Math.round(elapsed / 86400), 'day');
}

/** The expiry of an invitation with `secondsLeft` (null: none). */
export function expiryText(secondsLeft: number | null, t: Texts, lang: Lang): string {
  if (secondsLeft === null) return t.noExpiry;
  if (secondsLeft <= 0) return t.expired;
  const rtf = relative(lang);
  if (secondsLeft >= 86400) return t.expires(rtf.format(Math.floor(secondsLeft / 86400), 'day'));
  if (secondsLeft >= 3600) return t.expires(rtf.format(Math.floor(secondsLeft / 3600), 'hour'));
  return t.expires(rtf.format(Math.ceil(secondsLeft / 60), 'minute'));
}

/** Day, month name, hour and minute of a Unix time. */
export function dateTimeText(at: number, lang: Lang): string {
  return new Date(at * 1000).toLocaleString(lang, {
    day: 'numeric',
    month: 'long',
    hour: '2-digit',
    minute: '2-digit',
  });
}

/** Hour and minute of a Unix time. */
export function timeText(at: number, lang: Lang): string {
  return new Date(at * 1000).toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit' });
}

/** The last "/"-separated segment of a path. */
export function baseName(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? path : path.slice(slash + 1);
}

export interface RateSample {
  /** The counter (bytes sent or received) at the sample. */
  value: number;
  /** Monotonic time of the sample in milliseconds. */
  t: number;
  /** Bytes per second since the sample before. */
  rate: number;
}

/**
 * Renews the rate samples from the current counters: a sample younger than one second stays;
 * otherwise the rate is the growth (never below 0) over the elapsed time, 0 without a sample.
 * Only the keys of `counters` keep a sample.
 */
export function updateRates<K>(
  previous: ReadonlyMap<K, RateSample>,
  counters: Iterable<[K, number]>,
  now: number,
): Map<K, RateSample> {
  const next = new Map<K, RateSample>();
  for (const [key, value] of counters) {
    const old = previous.get(key);
    if (old && now - old.t < 1000) {
      next.set(key, old);
      continue;
    }
    const rate = old ? Math.max(0, value - old.value) / ((now - old.t) / 1000) : 0;
    next.set(key, { value, t: now, rate });
  }
  return next;
}
