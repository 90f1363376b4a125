import { describe, expect, it } from 'vitest';
import { agoText, expiryText, sameExpiryText, sizeText, updateRates, type RateSample } from '../src/format';
import { LANGS, TEXTS } from '../src/i18n/texts';

describe('sizeText', () => {
  const TB = 1024 ** 4;
  it.each([
    [0, 'en-US', 'en', '0 B'],
    [1023, 'en-US', 'en', '1023 B'],
    [1024, 'en-US', 'en', '1.0 KB'],
    [1536, 'en-US', 'en', '1.5 KB'],
    [5 * 1024 ** 5, 'en-US', 'en', '5,120.0 TB'],
    [1024, 'fr-FR', 'fr', '1,0 Ko'],
    [3_456_789_012, 'fr-FR', 'fr', '3,2 Go'],
    [2 * TB, 'es-ES', 'es', '2,0 TB'],
    [1_048_575, 'en-US', 'en', '1,024.0 KB'],
  ] as const)('%d bytes in %s read %s', (bytes, locale, lang, expected) => {
    expect(sizeText(bytes, TEXTS[lang].units, locale)).toBe(expected);
  });
});

describe('agoText', () => {
  const now = 1_000_000;
  it.each([
    [20, '1 min. ago'],
    [299, '5 min. ago'],
    [3580, '60 min. ago'],
    [3600, '1 hr. ago'],
    [3 * 3600, '3 hr. ago'],
    [86_400 * 2, '2 days ago'],
    [-50, '1 min. ago'],
  ])('%d seconds ago reads %s', (elapsed, expected) => {
    expect(agoText(now - elapsed, 'en', now)).toBe(expected);
  });

  it('speaks the chosen language', () => {
    const fr = new Intl.RelativeTimeFormat('fr', { style: 'short' });
    expect(agoText(now - 7200, 'fr', now)).toBe(fr.format(-2, 'hour'));
  });
});

describe('expiryText', () => {
  const t = TEXTS.en;
  it.each([
    [null, 'no expiry'],
    [0, 'expired'],
    [-5, 'expired'],
    [90, 'expires in 2 min.'],
    [2700, 'expires in 45 min.'],
    [3600, 'expires in 1 hr.'],
    [86_399, 'expires in 23 hr.'],
    [86_400 * 7 + 3599, 'expires in 7 days'],
  ])('%s seconds left read %s', (left, expected) => {
    expect(expiryText(left, t, 'en')).toBe(expected);
  });

  it('uses the language of the table', () => {
    expect(expiryText(null, TEXTS.es, 'es')).toBe('sin caducidad');
    const fr = new Intl.RelativeTimeFormat('fr', { style: 'short' });
    expect(expiryText(3 * 86400, TEXTS.fr, 'fr')).toBe(`expire ${fr.format(3, 'day')}`);
  });
});

describe('transfer rates', () => {
  it('divides the growth by the seconds since the last sample', () => {
    const first = updateRates(new Map(), [[7, 0]], 0);
    expect(first.get(7)?.rate).toBe(0);
    const second = updateRates(first, [[7, 1_000_000]], 2000);
    expect(sizeText(Math.round(second.get(7)!.rate), TEXTS.en.units, 'en-US')).toBe('488.3 KB');
  });

  it('keeps a sample younger than one second with its rate', () => {
    const samples = new Map<number, RateSample>([[1, { value: 500, t: 1000, rate: 250 }]]);
    const next = updateRates(samples, [[1, 9000]], 1300);
    expect(next.get(1)).toEqual({ value: 500, t: 1000, rate: 250 });
  });

  it('never goes below zero and forgets keys that are gone', () => {
    const samples = new Map<number, RateSample>([
      [1, { value: 5000, t: 0, rate: 10 }],
      [2, { value: 10, t: 0, rate: 1 }],
    ]);
    const next = updateRates(samples, [[1, 1000]], 4000);
    expect(next.get(1)?.rate).toBe(0);
    expect(next.has(2)).toBe(false);
  });
});

describe('sameExpiryText', () => {
  it.each([
    [2700, 2641, true],
    [2700, 2640, false],
    [5 * 86400 + 3600, 5 * 86400 + 1, true],
    [86400, 86399, false],
    [3600, 3599, false],
    [1, 0, false],
    [0, -5, true],
    [null, null, true],
    [null, 0, false],
  ])('%s and %s seconds left: same text %s', (a, b, same) => {
    expect(sameExpiryText(a, b)).toBe(same);
    for (const lang of LANGS) expect(expiryText(a, TEXTS[lang], lang) === expiryText(b, TEXTS[lang], lang)).toBe(same);
  });
});
