// A computer's state as the backend would report it: two shares with guest invitations, a
// family-only share, two family groups, downloads in every state, a chat history. Times are
// given relative to `now` (Unix seconds) so that ages and expiries read the same on any day.
import type { ChatList, DownloadItem, FileRow, Snapshot } from '../src/types';

const hex = (seed: string) => seed.repeat(64).slice(0, 64);
export const NODES = {
  me: hex('a1'),
  leo: hex('b2'),
  jo: hex('c3'),
  sam: hex('d4'),
  gone: hex('e5'),
};
export const GROUP = { moreau: 'K7QM9-XTR4H', friends: 'P4NW2-HC8LZ' };
export const QR_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21"><path fill="#fff" d="M0 0h21v21H0z"/>' +
  '<path fill="#000" d="M1 1h7v7H1zM13 1h7v7h-7zM1 13h7v7H1zM10 10h2v2h-2zM14 14h3v3h-3z"/></svg>';

export interface Fixture {
  snapshot: Snapshot;
  /** Listings of member shares: `${node}/${share}` to every entry of the share. */
  listings: Record<string, FileRow[]>;
  chat: ChatList;
}

function download(item: Partial<DownloadItem> & Pick<DownloadItem, 'id' | 'path' | 'state'>): DownloadItem {
  return {
    node: NODES.leo,
    member: 'Léo',
    share: 'leo-photos',
    size: 4_200_000,
    mtime_ns: 0,
    dest: `/home/ana/Downloads/Ombrik Share/Léo/Photos/${item.path}`,
    done: 0,
    error: '',
    changed: false,
    ...item,
  };
}

export function makeFixture(now: number): Fixture {
  const snapshot: Snapshot = {
    host: { state: 'online', detail: 'a1a1a1a1a1' },
    instance: 'https://share.moreau.example',
    autostart: true,
    files: 128,
    bytes: 3_456_789_012,
    peers: [
      { id: 7, invite: 'Grandma', share: 'Holidays 2025', since: now - 1500, sent: 48_000_000, reading: ['beach/IMG_0042.jpg'], left: 2_000_000, family: false },
      { id: 9, invite: 'Léo', share: '', since: now - 600, sent: 1_200_000, reading: [], left: 0, family: true },
    ],
    recent: [
      { invite: 'Grandma', share: 'Holidays 2025', path: 'beach/IMG_0041.jpg', size: 3_900_000, at: now - 300, family: false },
      { invite: 'Léo', share: 'Recipes', path: 'soups/pumpkin.pdf', size: 120_000, at: now - 900, family: true },
      { invite: 'Grandma', share: 'Holidays 2025', path: 'beach/IMG_0040.jpg', size: 4_100_000, at: now - 4000, family: false },
      { invite: 'Paul', share: 'Scans', path: 'tax-2025.pdf', size: 812_000, at: now - 90_000, family: false },
    ],
    shares: [
      {
        id: 's-holidays',
        name: 'Holidays 2025',
        path: '/home/ana/Pictures/Holidays 2025',
        family: false,
        groups: [],
        invites: [
          { id: 'i-grandma', name: 'Grandma', download: true, expires_in: 5 * 86400 + 3600 },
          { id: 'i-paul', name: 'Paul', download: false, expires_in: 2700 },
          { id: 'i-old', name: 'Neighbours', download: true, expires_in: 0 },
        ],
      },
      {
        id: 's-scans',
        name: 'Scans',
        path: '/home/ana/Documents/Scans',
        family: true,
        groups: [GROUP.moreau],
        invites: [{ id: 'i-accountant', name: 'Accountant', download: true, expires_in: null }],
      },
      {
        id: 's-recipes',
        name: 'Recipes',
        path: '/home/ana/Documents/Recipes',
        family: true,
        groups: [GROUP.moreau, GROUP.friends],
        invites: [],
      },
      {
        id: 's-music',
        name: 'Music',
        path: '/home/ana/Music',
        family: true,
        groups: [GROUP.moreau],
        invites: [],
      },
    ],
    family: {
      groups: [
        {
          name: 'Moreau family',
          code: GROUP.moreau,
          organizer: true,
          members: [
            { name: 'Ana', node: NODES.me, me: true, organizer: true, online: null, seen: now, shares: [] },
            {
              name: 'Léo',
              node: NODES.leo,
              me: false,
              organizer: false,
              online: true,
              seen: now - 60,
              shares: [
                { id: 'leo-films', name: 'Films', at: now - 7200, complete: true },
                { id: 'leo-photos', name: 'Photos', at: now - 600, complete: false },
              ],
            },
            {
              name: 'Mamie Jo',
              node: NODES.jo,
              me: false,
              organizer: false,
              online: false,
              seen: now - 3 * 86400,
              shares: [{ id: 'jo-letters', name: 'Correspondence', at: now - 4 * 86400, complete: true }],
            },
          ],
          invites: [
            { name: 'Chloé', expires: now + 5 * 86400, email: 'chloe@example.org', mailed: now - 3600 },
            { name: 'Tom', expires: now + 2 * 86400, email: null, mailed: null },
            { name: 'Hugo', expires: now - 60, email: null, mailed: null },
          ],
        },
        {
          name: 'Friends',
          code: GROUP.friends,
          organizer: false,
          members: [
            { name: 'Sam', node: NODES.sam, me: false, organizer: true, online: false, seen: 0, shares: [] },
            { name: 'Ana', node: NODES.me, me: true, organizer: false, online: null, seen: now, shares: [] },
            { name: 'Léo', node: NODES.leo, me: false, organizer: false, online: true, seen: now - 60, shares: [] },
          ],
          invites: [],
        },
      ],
      downloads: [
        download({ id: 1, path: 'garden/roses.jpg', state: 'done', done: 4_200_000 }),
        download({ id: 2, path: 'garden/tulips.jpg', state: 'failed', error: 'file not found' }),
        download({ id: 3, path: 'garden/pond.mov', state: 'running', size: 80_000_000, done: 28_000_000 }),
        download({ id: 4, path: 'garden/bench.jpg', state: 'done', done: 4_200_000, changed: true }),
        download({ id: 5, path: 'Letters/1998.pdf', state: 'waiting', node: NODES.jo, member: 'Mamie Jo', share: 'jo-letters' }),
      ],
    },
    unread: 3,
    version: '0.1.0',
    update: null,
  };

  const file = (path: string, size: number): FileRow => ({
    name: path.slice(path.lastIndexOf('/') + 1),
    path,
    is_dir: false,
    size,
    mtime: now - 86400,
  });
  const dir = (path: string): FileRow => ({ ...file(path, 0), is_dir: true });
  const listings: Record<string, FileRow[]> = {
    [`${NODES.leo}/leo-photos`]: [
      dir('garden'),
      file('garden/roses.jpg', 4_200_000),
      file('garden/tulips.jpg', 3_100_000),
      file('garden/pond.mov', 80_000_000),
      file('garden/bench.jpg', 2_600_000),
      dir('trips'),
      file('trips/alps.jpg', 5_300_000),
      file('cover.png', 920_000),
    ],
    [`${NODES.leo}/leo-films`]: [file('summer.mkv', 1_400_000_000)],
    [`${NODES.jo}/jo-letters`]: [dir('Letters'), file('Letters/1998.pdf', 310_000)],
  };

  const chat: ChatList = {
    rev: 12,
    msgs: [
      { id: 1, from: NODES.leo, group: GROUP.moreau, with: '', text: 'Who is coming on Sunday?', at: now - 86400 - 4000, read: true },
      { id: 2, from: '', group: GROUP.moreau, with: '', text: 'We are! 🙋‍♀️', at: now - 86400 - 3600, read: true },
      { id: 3, from: NODES.jo, group: GROUP.moreau, with: '', text: 'I will bake a cake', at: now - 5400, read: false },
      { id: 4, from: NODES.jo, group: GROUP.moreau, with: '', text: '🎂🎉', at: now - 5300, read: false },
      { id: 5, from: NODES.leo, group: GROUP.moreau, with: '', text: 'Photos of the garden are in my folder.', at: now - 1200, read: false },
      { id: 6, from: '', group: GROUP.moreau, with: NODES.leo, text: 'Thanks for the photos!', at: now - 700, pending: [NODES.leo], read: true },
      { id: 7, from: NODES.sam, group: GROUP.friends, with: '', text: 'Board games on Friday?', at: now - 3 * 86400, read: true },
      { id: 8, from: '', group: GROUP.friends, with: '', text: 'Yes, count me in.', at: now - 3 * 86400 + 600, pending: [NODES.gone], read: true },
    ],
  };

  return { snapshot, listings, chat };
}
