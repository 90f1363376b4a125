// The arrival of each Snapshot, for what the page draws relative to the present.
//
// An unchanged Snapshot draws nothing again (`keepUnchanged`), but texts such as "5 min. ago",
// an invitation that has just expired or a download's rate still move on with each poll. The
// components that draw them follow the arrivals here instead of the Snapshot. Outside the main
// page (no arrival yet), they read the clock when they are drawn.
import { useSyncExternalStore } from 'react';

let arrivals = 0;
const listeners = new Set<() => void>();

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Called by the main page for every Snapshot received, changed or not. */
export function snapshotArrived(): void {
  arrivals += 1;
  for (const listener of listeners) listener();
}

/** The number of Snapshots received so far; the caller is drawn again at each arrival. */
export function useArrivals(): number {
  return useSyncExternalStore(subscribe, () => arrivals);
}

/**
 * `derive` of the present time in Unix seconds (with a fraction), taken when drawn and at each
 * arrival; the caller is drawn again only when the value changes.
 */
export function useNow<T extends string | number | boolean>(derive: (now: number) => T): T {
  return useSyncExternalStore(subscribe, () => derive(Date.now() / 1000));
}
