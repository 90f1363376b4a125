// Who is connected to this computer: the guests and members of the latest Snapshot.
import type { GroupRow, Peer } from '../types';

export interface ConnectedEntry {
  name: string;
  family: boolean;
  /** The connection, absent for an online member that has none. */
  peer?: Peer;
}

/** Peers first (the first of each name and kind wins), then online members not yet listed. */
export function connectedEntries(snapshot: {
  peers: readonly Peer[];
  family: { groups: readonly GroupRow[] };
}): ConnectedEntry[] {
  const entries: ConnectedEntry[] = [];
  for (const peer of snapshot.peers) {
    if (entries.some((e) => e.name === peer.invite && e.family === peer.family)) continue;
    entries.push({ name: peer.invite, family: peer.family, peer });
  }
  for (const group of snapshot.family.groups) {
    for (const member of group.members) {
      if (member.me || member.online !== true) continue;
      if (entries.some((e) => e.family && e.name === member.name)) continue;
      entries.push({ name: member.name, family: true });
    }
  }
  return entries;
}

/** The chips to draw: at most four entries, and the count of the others. */
export function visibleChips(entries: ConnectedEntry[]): { shown: ConnectedEntry[]; more: number } {
  return { shown: entries.slice(0, 4), more: Math.max(0, entries.length - 4) };
}
