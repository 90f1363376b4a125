import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { DownloadsCard } from '../src/family/DownloadsCard';
import { MemberBrowser } from '../src/family/MemberBrowser';
import type { DownloadItem, MemberRow } from '../src/types';
import { argsOf, backend, commands, renderIn } from './helpers';
import { NODES, type Fixture } from './fixtures';

function member(f: Fixture, node: string): MemberRow {
  return f.snapshot.family.groups[0].members.find((m) => m.node === node)!;
}

function renderBrowser(node: string, change?: (f: Fixture) => void) {
  const b = backend(change);
  const props = { items: b.fixture.snapshot.family.downloads, run: b.run, onClose: () => undefined };
  const view = renderIn(<MemberBrowser member={member(b.fixture, node)} {...props} />);
  return { ...b, view, props };
}

const rows = () => screen.queryAllByRole('listitem').map((li) => li.querySelector('span, button')!.textContent);

describe('member browser', () => {
  it('opens a member with one share straight into its root, after a direct refresh', async () => {
    const { double } = renderBrowser(NODES.jo);
    await waitFor(() => expect(rows()).toEqual(['Letters']));
    expect(commands(double).slice(0, 2)).toEqual(['family_refresh', 'family_list']);
    expect(argsOf(double, 'family_list')[0]).toEqual({ node: NODES.jo, share: 'jo-letters', path: '' });
    expect(screen.getByText('This computer is off or offline. You see the last list received: downloads start as soon as it is back.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'All folders' })).toBeNull();
  });

  it('lists the shares first when the member has several, and nothing when none', async () => {
    const { double } = renderBrowser(NODES.leo);
    expect(screen.getByRole('button', { name: /^Films/ })).toBeTruthy();
    expect(argsOf(double, 'family_list')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: /^Photos/ }));
    await waitFor(() => expect(rows()).toEqual(['garden', 'trips', 'cover.png']));
    expect(screen.getByText(/list truncated \(very large share\)/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'All folders' }));
    expect(screen.getByRole('button', { name: /^Films/ })).toBeTruthy();
  });

  it('searches with the trimmed text, lists the folder for blank text, and goes back to the root', async () => {
    const { double } = renderBrowser(NODES.jo);
    await waitFor(() => expect(rows()).toEqual(['Letters']));
    fireEvent.click(screen.getByRole('button', { name: 'Letters' }));
    await waitFor(() => expect(rows()).toEqual(['1998.pdf']));
    const search = screen.getByRole('searchbox', { name: 'Search in this folder' });
    fireEvent.change(search, { target: { value: '   ' } });
    await waitFor(() => expect(argsOf(double, 'family_list').at(-1)).toEqual({ node: NODES.jo, share: 'jo-letters', path: 'Letters' }));
    expect(argsOf(double, 'family_search')).toEqual([]);
    fireEvent.change(search, { target: { value: ' 1998 ' } });
    await waitFor(() => expect(argsOf(double, 'family_search')).toEqual([{ node: NODES.jo, share: 'jo-letters', query: '1998' }]));
    // While searching, each entry shows its whole path.
    await waitFor(() => expect(rows()).toEqual(['Letters/1998.pdf']));
    fireEvent.change(search, { target: { value: 'zzz' } });
    await screen.findByText('Nothing found.');
    // The share's name in the path bar clears the search and shows the share's root.
    fireEvent.click(within(screen.getByRole('navigation', { name: 'Location' })).getByRole('button', { name: 'Correspondence' }));
    expect((search as HTMLInputElement).value).toBe('');
    await waitFor(() => expect(argsOf(double, 'family_list').at(-1)).toEqual({ node: NODES.jo, share: 'jo-letters', path: '' }));
  });

  it('lets the latest download of a path decide the action, and queues the others', async () => {
    const { double } = renderBrowser(NODES.leo, (f) => {
      const d = f.snapshot.family.downloads;
      // An older finished download of pond.mov, and a newer waiting one of roses.jpg.
      d.push({ ...d[0], id: 20, state: 'waiting', done: 0 });
      d.unshift({ ...d[2], id: 0, state: 'done' });
    });
    fireEvent.click(screen.getByRole('button', { name: /^Photos/ }));
    await waitFor(() => expect(rows()).toContain('garden'));
    fireEvent.click(screen.getByRole('button', { name: 'garden' }));
    await waitFor(() => expect(rows()).toEqual(['bench.jpg', 'pond.mov', 'roses.jpg', 'tulips.jpg']));
    const row = (name: string) => screen.getByText(name).closest('li')!;
    // roses.jpg: done (id 1) then waiting (id 20): the waiting one wins.
    fireEvent.click(within(row('roses.jpg')).getByRole('button', { name: 'Cancel' }));
    expect(within(row('roses.jpg')).getByText("waiting for Léo's computer")).toBeTruthy();
    // pond.mov: done (id 0) then running (id 3).
    fireEvent.click(within(row('pond.mov')).getByRole('button', { name: 'Cancel' }));
    fireEvent.click(within(row('bench.jpg')).getByRole('button', { name: 'Open' }));
    fireEvent.click(within(row('tulips.jpg')).getByRole('button', { name: 'Download : tulips.jpg' }));
    fireEvent.click(screen.getByRole('button', { name: 'Download this folder' }));
    await waitFor(() => expect(argsOf(double, 'family_download')).toHaveLength(2));
    expect(argsOf(double, 'family_cancel')).toEqual([{ id: 20 }, { id: 3 }]);
    expect(argsOf(double, 'family_open')).toEqual([{ id: 4 }]);
    expect(argsOf(double, 'family_download')).toEqual([
      { node: NODES.leo, share: 'leo-photos', path: 'garden/tulips.jpg' },
      { node: NODES.leo, share: 'leo-photos', path: 'garden' },
    ]);
  });

  it('offers a later download while the member is offline', async () => {
    renderBrowser(NODES.jo);
    await waitFor(() => expect(rows()).toEqual(['Letters']));
    expect(screen.getByRole('button', { name: 'Download when available : Letters' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Download everything' })).toBeTruthy();
  });

  it('shows an empty folder when the listing fails, and lists again with each Snapshot', async () => {
    const { double, view, props, fixture } = renderBrowser(NODES.jo);
    await waitFor(() => expect(rows()).toEqual(['Letters']));
    double.failWith('family_list', 'member unknown');
    const renewed = structuredClone(member(fixture, NODES.jo));
    await act(async () => view.rerender(<MemberBrowser member={renewed} {...props} />));
    await screen.findByText('Empty folder.');
    expect(argsOf(double, 'family_list')).toHaveLength(2);
  });

  it('stops listing a share that the member no longer lists, and shows the shares left', async () => {
    const { double, view, props, fixture } = renderBrowser(NODES.leo);
    fireEvent.click(screen.getByRole('button', { name: /^Photos/ }));
    await waitFor(() => expect(rows()).toContain('garden'));
    fireEvent.click(screen.getByRole('button', { name: 'garden' }));
    await waitFor(() => expect(argsOf(double, 'family_list').at(-1)).toMatchObject({ path: 'garden' }));
    const asked = argsOf(double, 'family_list').length;
    const renewed = structuredClone(member(fixture, NODES.leo));
    renewed.shares = renewed.shares.filter((s) => s.id !== 'leo-photos');
    await act(async () => view.rerender(<MemberBrowser member={renewed} {...props} />));
    expect(screen.getByRole('button', { name: /^Films/ })).toBeTruthy();
    expect(screen.queryByRole('navigation', { name: 'Location' })).toBeNull();
    // Further Snapshots renew the record: nothing is asked about the share that is gone.
    for (let i = 0; i < 2; i++) {
      await act(async () => view.rerender(<MemberBrowser member={structuredClone(renewed)} {...props} />));
    }
    expect(argsOf(double, 'family_list')).toHaveLength(asked);
  });

  it('says when no listing was received yet', () => {
    renderBrowser(NODES.jo, (f) => (member(f, NODES.jo).shares = []));
    expect(screen.getByText('No list received yet: it will appear the next time both computers are on at the same time.')).toBeTruthy();
  });
});

describe('downloads', () => {
  const item = (id: number, state: DownloadItem['state'], extra: Partial<DownloadItem> = {}): DownloadItem => ({
    id,
    node: NODES.leo,
    member: 'Léo',
    share: 'leo-photos',
    path: `dir/file-${id}.bin`,
    size: 2048,
    mtime_ns: 0,
    dest: '',
    state,
    done: 1024,
    error: '',
    changed: false,
    ...extra,
  });

  it('lists the five newest, with the action each state calls for', async () => {
    const { double, run } = backend();
    const items = [item(3, 'done'), item(9, 'failed', { error: 'disk full' }), item(1, 'waiting'), item(7, 'running'), item(4, 'waiting'), item(8, 'done', { changed: true })];
    renderIn(<DownloadsCard items={items} last={5} run={run} />);
    const names = screen.getAllByRole('listitem').map((li) => li.querySelector('p')!.textContent);
    expect(names).toEqual(['file-9.bin', 'file-8.bin', 'file-7.bin', 'file-4.bin', 'file-3.bin']);
    const row = (id: number) => screen.getByText(`file-${id}.bin`).closest('li')!;
    expect(within(row(9)).getByText('Léo · failed: disk full')).toBeTruthy();
    expect(within(row(8)).getByText('Léo · received (the file had changed: current version)')).toBeTruthy();
    expect(within(row(7)).getByText(/^Léo · 1[.,]0 KB \/ 2[.,]0 KB$/)).toBeTruthy();
    expect(within(row(4)).getByText("Léo · waiting for Léo's computer")).toBeTruthy();
    expect(within(row(7)).queryByRole('button', { name: 'Open' })).toBeNull();
    fireEvent.click(within(row(9)).getByRole('button', { name: 'Remove' }));
    fireEvent.click(within(row(7)).getByRole('button', { name: 'Cancel' }));
    fireEvent.click(within(row(3)).getByRole('button', { name: 'Open' }));
    await waitFor(() => expect(double.calls).toHaveLength(3));
    expect(double.calls).toEqual([
      { command: 'family_cancel', args: { id: 9 } },
      { command: 'family_cancel', args: { id: 7 } },
      { command: 'family_open', args: { id: 3 } },
    ]);
  });

  it('says when there is none', () => {
    const { run } = backend();
    renderIn(<DownloadsCard items={[]} last={5} run={run} />);
    expect(screen.getByText('No download yet. Open the Folders tab to download from your family.')).toBeTruthy();
  });

  it('draws a running download of size 0 as a full bar', async () => {
    renderBrowser(NODES.jo, (f) => {
      f.snapshot.family.downloads = [item(30, 'running', { node: NODES.jo, share: 'jo-letters', path: 'Letters', size: 0, done: 0 })];
      f.listings[`${NODES.jo}/jo-letters`].push({ name: 'Letters', path: 'Letters', is_dir: false, size: 0, mtime: 0 });
      f.listings[`${NODES.jo}/jo-letters`].shift();
    });
    const bar = await screen.findByRole('progressbar');
    expect(bar.getAttribute('aria-valuemax')).toBe('0');
    expect((bar.firstElementChild as HTMLElement).style.width).toBe('100%');
  });
});
