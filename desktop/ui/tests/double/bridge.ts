// A stand-in for the desktop backend behind the command bridge: it answers every command of the
// page from a fixture, applies the changes a real backend would make, and records each call.
import type { Bridge } from '../../src/bridge';
import type { ChatMessage, DownloadItem, FamilyInviteResult, FileRow, InviteResult } from '../../src/types';
import { QR_SVG, type Fixture } from '../fixtures';

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export interface BridgeDouble extends Bridge {
  calls: Call[];
  state: Fixture;
  /** Makes the next calls of `command` fail with `text` (until cleared with null). */
  failWith(command: string, text: string | null): void;
  /** Answers `command` with `handler` from now on. */
  override(command: string, handler: (args: Record<string, unknown>) => unknown): void;
  /** Clears the calls recorded so far. */
  reset(): void;
}

const clone = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

function childrenOf(rows: FileRow[], path: string): FileRow[] {
  const prefix = path ? `${path}/` : '';
  return rows
    .filter((r) => r.path.startsWith(prefix) && !r.path.slice(prefix.length).includes('/') && r.path !== path)
    .sort((a, b) => Number(b.is_dir) - Number(a.is_dir) || a.name.toLowerCase().localeCompare(b.name.toLowerCase()));
}

export function createBridgeDouble(fixture: Fixture, clock: () => number = () => Math.floor(Date.now() / 1000)): BridgeDouble {
  const state = clone(fixture);
  const failures = new Map<string, string>();
  const calls: Call[] = [];
  let nextDownload = Math.max(0, ...state.snapshot.family.downloads.map((d) => d.id)) + 1;
  let nextInvite = 1;

  const text = (args: Record<string, unknown>, key: string): string => {
    const value = args[key];
    if (typeof value !== 'string') throw `invalid args \`${key}\`: expected a string`;
    return value;
  };

  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    snapshot: () => clone(state.snapshot),
    set_lang: () => null,
    set_instance: (args) => {
      const address = text(args, 'address').trim();
      const full = address.startsWith('https://') ? address : `https://${address}`;
      state.snapshot.instance = full;
      return full;
    },
    set_autostart: (args) => {
      state.snapshot.autostart = args.enabled === true;
      return null;
    },
    update_now: () => null,
    choose_folder: () => '/home/ana/Videos',
    open_url: () => null,
    add_share: (args) => {
      const path = text(args, 'path');
      state.snapshot.shares.push({
        id: `s-${state.snapshot.shares.length + 1}`,
        name: path.slice(path.lastIndexOf('/') + 1),
        path,
        family: false,
        groups: [],
        invites: [],
      });
      return null;
    },
    remove_share: (args) => {
      state.snapshot.shares = state.snapshot.shares.filter((s) => s.id !== args.id);
      return null;
    },
    create_invite: (args): InviteResult => {
      const share = state.snapshot.shares.find((s) => s.id === args.share);
      if (!share) throw 'share not found';
      const name = typeof args.name === 'string' && args.name.trim() ? args.name : 'Guest';
      const hours = typeof args.hours === 'number' && args.hours > 0 ? args.hours : null;
      share.invites.push({
        id: `i-new-${nextInvite++}`,
        name,
        download: args.download === true,
        expires_in: hours === null ? null : hours * 3600,
      });
      const link = `${state.snapshot.instance}/#3yZe7d8Qm1xPq9aW2ehR5kTn`;
      return { name, link, whatsapp: `https://wa.example/send?text=${encodeURIComponent(link)}`, qr_svg: QR_SVG };
    },
    revoke: (args) => {
      for (const share of state.snapshot.shares) share.invites = share.invites.filter((i) => i.id !== args.id);
      return null;
    },
    family_create: () => null,
    family_join: () => 'Moreau family',
    family_invite: (args): FamilyInviteResult => {
      const name = text(args, 'name').trim();
      const email = typeof args.email === 'string' ? args.email : null;
      return {
        name,
        family: 'K7QM9-XTR4H',
        invite: 'M3P8-Q2WX',
        link: `${state.snapshot.instance}/#K7QM9-XTR4H/M3P8-Q2WX`,
        whatsapp: 'https://wa.example/send?text=invite',
        qr_svg: QR_SVG,
        email,
        mail_error: null,
      };
    },
    family_cancel_invite: (args) => {
      for (const group of state.snapshot.family.groups) {
        if (group.code === args.family) group.invites = group.invites.filter((i) => i.name !== args.name);
      }
      return null;
    },
    family_remove: () => null,
    family_leave: () => null,
    family_add_share: () => null,
    family_set_visible: () => null,
    family_refresh: () => null,
    family_list: (args) => childrenOf(state.listings[`${text(args, 'node')}/${text(args, 'share')}`] ?? [], text(args, 'path')),
    family_search: (args) => {
      const query = text(args, 'query').toLowerCase();
      return (state.listings[`${text(args, 'node')}/${text(args, 'share')}`] ?? []).filter((r) =>
        r.name.toLowerCase().includes(query),
      );
    },
    family_download: (args) => {
      const node = text(args, 'node');
      const share = text(args, 'share');
      const path = text(args, 'path');
      const rows = state.listings[`${node}/${share}`] ?? [];
      const member = state.snapshot.family.groups.flatMap((g) => g.members).find((m) => m.node === node);
      const files = rows.filter((r) => !r.is_dir && (r.path === path || path === '' || r.path.startsWith(`${path}/`)));
      for (const f of files) {
        const item: DownloadItem = {
          id: nextDownload++,
          node,
          member: member?.name ?? '?',
          share,
          path: f.path,
          size: f.size,
          mtime_ns: 0,
          dest: `/home/ana/Downloads/Ombrik Share/${f.path}`,
          state: 'waiting',
          done: 0,
          error: '',
          changed: false,
        };
        state.snapshot.family.downloads.push(item);
      }
      return files.length;
    },
    family_open: () => null,
    family_cancel: (args) => {
      state.snapshot.family.downloads = state.snapshot.family.downloads.filter((d) => d.id !== args.id);
      return null;
    },
    chat_list: (args) => (args.rev === state.chat.rev ? null : clone(state.chat)),
    chat_read: (args) => {
      let changed = false;
      for (const m of state.chat.msgs) {
        const key = m.with ? m.with : m.group;
        if (key === args.conv && !m.read) {
          m.read = true;
          changed = true;
        }
      }
      if (changed) {
        state.chat.rev += 1;
        state.snapshot.unread = state.chat.msgs.filter((m) => !m.read).length;
      }
      return null;
    },
    chat_send: (args) => {
      const body = text(args, 'text');
      const group = state.snapshot.family.groups.find((g) => g.code === args.group);
      if (!group) throw 'unknown group';
      const to = typeof args.to === 'string' ? args.to : '';
      const message: ChatMessage = {
        id: Date.now() * 1000 + state.chat.msgs.length,
        from: '',
        group: group.code,
        with: to,
        text: body,
        at: clock(),
        pending: to ? [to] : group.members.filter((m) => !m.me).map((m) => m.node),
        read: true,
      };
      state.chat.msgs.push(message);
      state.chat.rev += 1;
      return null;
    },
  };

  return {
    calls,
    state,
    failWith(command, failure) {
      if (failure === null) failures.delete(command);
      else failures.set(command, failure);
    },
    override(command, handler) {
      handlers[command] = handler;
    },
    reset() {
      calls.length = 0;
    },
    invoke(command, args) {
      calls.push({ command, args: clone(args) });
      const failure = failures.get(command);
      if (failure !== undefined) return Promise.reject(failure);
      const handler = handlers[command];
      if (!handler) return Promise.reject(`Command ${command} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
}
