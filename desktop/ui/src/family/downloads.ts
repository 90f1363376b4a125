import { useMemo, useRef } from 'react';
import { updateRates, type RateSample } from '../format';
import { useArrivals } from '../shell/arrivals';
import type { DownloadItem } from '../types';

/** For each path, the download of `node`'s `share` with the highest id. */
export function latestDownloads(items: readonly DownloadItem[], node: string, share: string): Map<string, DownloadItem> {
  const latest = new Map<string, DownloadItem>();
  for (const item of items) {
    if (item.node !== node || item.share !== share) continue;
    const current = latest.get(item.path);
    if (!current || item.id > current.id) latest.set(item.path, item);
  }
  return latest;
}

/** The `last` downloads with the highest ids, highest first. */
export function newestDownloads(items: readonly DownloadItem[], last: number): DownloadItem[] {
  return [...items].sort((a, b) => b.id - a.id).slice(0, last);
}

/**
 * Transfer rates (bytes per second) of the running downloads, renewed when the list changes and
 * at each Snapshot that arrives (a download that stalls falls to 0 with an unchanged list).
 */
export function useDownloadRates(items: readonly DownloadItem[]): ReadonlyMap<number, number> {
  const samples = useRef(new Map<number, RateSample>());
  const arrivals = useArrivals();
  return useMemo(() => {
    samples.current = updateRates(
      samples.current,
      items.filter((i) => i.state === 'running').map((i) => [i.id, i.done] as [number, number]),
      performance.now(),
    );
    return new Map([...samples.current].map(([id, s]) => [id, s.rate]));
  }, [items, arrivals]);
}
