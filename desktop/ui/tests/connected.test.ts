import { describe, expect, it } from 'vitest';
import { connectedEntries, visibleChips } from '../src/shell/connected';
import type { Peer, Snapshot } from '../src/types';
import { makeFixture, NODES } from './fixtures';

const peer = (id: number, invite: string, family = false): Peer => ({
  id,
  invite,
  share: 'Photos',
  since: 0,
  sent: 0,
  reading: [],
  left: 0,
  family,
});

function snapshotWith(peers: Peer[]): Snapshot {
  const s = makeFixture(1000).snapshot;
  s.peers = peers;
  return s;
}

describe('who is connected', () => {
  it('shows four chips and counts the others', () => {
    const s = snapshotWith(['A', 'B', 'C', 'D', 'E', 'F'].map((n, i) => peer(i, n)));
    s.family.groups = [];
    const { shown, more } = visibleChips(connectedEntries(s));
    expect(shown.map((e) => e.name)).toEqual(['A', 'B', 'C', 'D']);
    expect(more).toBe(2);
  });

  it('keeps the first peer of a name and kind, and an online member once', () => {
    const s = snapshotWith([peer(1, 'Ana'), peer(2, 'Ana'), peer(3, 'Ana', true), peer(4, 'Léo', true)]);
    const entries = connectedEntries(s);
    // Léo is online in both groups and connected as a family peer: one chip, from the peer.
    expect(entries.map((e) => [e.name, e.family, e.peer?.id])).toEqual([
      ['Ana', false, 1],
      ['Ana', true, 3],
      ['Léo', true, 4],
    ]);
  });

  it('adds online members without a connection, never this computer nor offline ones', () => {
    const s = snapshotWith([]);
    s.family.groups[0].members.find((m) => m.node === NODES.me)!.online = true;
    expect(connectedEntries(s)).toEqual([{ name: 'Léo', family: true }]);
  });
});
