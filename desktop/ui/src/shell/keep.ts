// Successive Snapshots share what did not change, so that React skips what they draw.

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * `next`, with every part that equals the same part of `prev` replaced by `prev`'s own value:
 * an answer equal to the previous one gives back `prev` itself, and a changed one keeps the
 * identity of its unchanged arrays and objects. Both are JSON values; arrays match by index.
 */
export function keepUnchanged<T>(prev: T, next: T): T {
  if (Object.is(prev, next)) return prev;
  if (Array.isArray(prev) && Array.isArray(next)) {
    let same = prev.length === next.length;
    const kept = next.map((item, i) => {
      const part = i < prev.length ? keepUnchanged(prev[i], item) : item;
      if (part !== prev[i]) same = false;
      return part;
    });
    return (same ? prev : kept) as T;
  }
  if (isRecord(prev) && isRecord(next)) {
    const keys = Object.keys(next);
    let same = keys.length === Object.keys(prev).length;
    const kept: Record<string, unknown> = {};
    for (const key of keys) {
      const known = Object.hasOwn(prev, key);
      const part = known ? keepUnchanged(prev[key], next[key]) : next[key];
      if (!known || part !== prev[key]) same = false;
      kept[key] = part;
    }
    return (same ? prev : kept) as T;
  }
  return next;
}
