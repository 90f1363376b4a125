// Formatting rules shared by every view: sizes, relative times, expiry, dates and rates.
import type { Lang, Texts } from './i18n/texts';

// The formatters, made once per locale and options: making one costs far more than using it, and
// the views format on every drawing. Undefined stands for the system's default locale.
const formatters = new Map<string, Intl.NumberFormat | Intl.RelativeTimeFormat | Intl.DateTimeFormat>();

function formatter<F extends Intl.NumberFormat | Intl.RelativeTimeFormat | Intl.DateTimeFormat>(
  key: string,
  make: () => F,
): F {
  let made = formatters.get(key) as F | undefined;
  if (!made) {
    made = make();
    formatters.set(key, made);
  }
  return made;
}

const ONE_DECIMAL = { minimumFractionDigits: 1, maximumFractionDigits: 1 } as const;

/** A byte count with the language's units; one decimal above bytes, in `locale`'s number format. */
export function sizeText(bytes: number, units: Texts['units'], locale?: string): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${bytes} ${units[0]}`;
  const decimal = formatter(`number|${locale ?? ''}`, () => new Intl.NumberFormat(locale, ONE_DECIMAL));
  return `${decimal.format(value)} ${units[unit]}`;
}

function relative(lang: Lang): Intl.RelativeTimeFormat {
  return formatter(`relative|${lang}`, () => new Intl.RelativeTimeFormat(lang, { style: 'short' }));
}

/**
 * The Unix time `at` as `Date.toLocaleString` gives it with `options`, which name the fields to
 * show (so that no default fields are added); `locale` undefined: the system's.
 */
export function formatDate(at: number, locale: string | undefined, options: Intl.DateTimeFormatOptions): string {
  const key = `date|${locale ?? ''}|${JSON.stringify(options)}`;
  return formatter(key, () => new Intl.DateTimeFormat(locale, options)).format(new Date(at * 1000));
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

type Expiry = 'none' | 'expired' | { count: number; unit: 'day' | 'hour' | 'minute' };

// What an expiry text says: whole days or hours left (rounded down), else minutes (rounded up).
function expiry(secondsLeft: number | null): Expiry {
  if (secondsLeft === null) return 'none';
  if (secondsLeft <= 0) return 'expired';
  if (secondsLeft >= 86400) return { count: Math.floor(secondsLeft / 86400), unit: 'day' };
  if (secondsLeft >= 3600) return { count: Math.floor(secondsLeft / 3600), unit: 'hour' };
  return { count: Math.ceil(secondsLeft / 60), unit: 'minute' };
}

/** The expiry of an invitation with `secondsLeft` (null: none). */
export function expiryText(secondsLeft: number | null, t: Texts, lang: Lang): string {
  const e = expiry(secondsLeft);
  if (e === 'none') return t.noExpiry;
  if (e === 'expired') return t.expired;
  return t.expires(relative(lang).format(e.count, e.unit));
}

/** Whether two `secondsLeft` give the same `expiryText`, in every language. */
export function sameExpiryText(a: number | null, b: number | null): boolean {
  const x = expiry(a);
  const y = expiry(b);
  if (typeof x === 'string' || typeof y === 'string') return x === y;
  return x.count === y.count && x.unit === y.unit;
}

const DATE_TIME = { day: 'numeric', month: 'long', hour: '2-digit', minute: '2-digit' } as const;
const TIME = { hour: '2-digit', minute: '2-digit' } as const;

/** Day, month name, hour and minute of a Unix time. */
export function dateTimeText(at: number, lang: Lang): string {
  return formatDate(at, lang, DATE_TIME);
}

/** Hour and minute of a Unix time; `lang` undefined: in the system's default locale. */
export function timeText(at: number, lang: Lang | undefined): string {
  return formatDate(at, lang, TIME);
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
