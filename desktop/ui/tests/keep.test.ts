import { describe, expect, it } from 'vitest';
import { keepUnchanged } from '../src/shell/keep';

describe('keepUnchanged', () => {
  const prev = { host: { state: 'online' }, shares: [{ id: 'a', invites: [1, 2] }, { id: 'b', invites: [] }], n: 1 };

  it('gives back the previous value itself for an equal answer', () => {
    expect(keepUnchanged(prev, structuredClone(prev))).toBe(prev);
  });

  it('keeps the identity of the unchanged parts of a changed answer', () => {
    const next = structuredClone(prev);
    next.shares[1].invites.push(3 as never);
    const kept = keepUnchanged(prev, next);
    expect(kept).toEqual(next);
    expect(kept).not.toBe(prev);
    expect(kept.host).toBe(prev.host);
    expect(kept.shares[0]).toBe(prev.shares[0]);
    expect(kept.shares[1]).not.toBe(prev.shares[1]);
  });

  it.each([
    ['an added key', (v: Record<string, unknown>) => (v.update = '1.2.0')],
    ['a removed key', (v: Record<string, unknown>) => delete v.n],
    ['a longer array', (v: Record<string, unknown>) => (v.shares as unknown[]).push({ id: 'c', invites: [] })],
    ['a shorter array', (v: Record<string, unknown>) => (v.shares as unknown[]).pop()],
    ['a key whose value becomes undefined', (v: Record<string, unknown>) => (v.n = undefined)],
    ['an object that becomes null', (v: Record<string, unknown>) => (v.host = null)],
  ])('sees %s as a change', (_, change) => {
    const next = structuredClone(prev) as Record<string, unknown>;
    change(next);
    const kept = keepUnchanged(prev as Record<string, unknown>, next);
    expect(kept).not.toBe(prev);
    expect(kept).toEqual(next);
  });
});
