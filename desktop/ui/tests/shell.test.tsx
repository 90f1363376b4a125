import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MainPage } from '../src/shell/MainPage';
import { readStoredTab } from '../src/shell/TabBar';
import { changeLang } from '../src/i18n/lang';
import { ThemeProvider } from '../src/theme';
import type { HostStatus } from '../src/types';
import { argsOf, backend, NOW, renderIn, resetPageVisibility, setPageHidden } from './helpers';
import type { Fixture } from './fixtures';

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

async function mountPage(change?: (f: Fixture) => void) {
  const b = backend(change);
  const view = renderIn(<MainPage />);
  await tick(0);
  return { ...b, view };
}

describe('main page', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('polls the Snapshot at once, every two seconds, and after every command', async () => {
    const { double, view } = await mountPage();
    expect(argsOf(double, 'snapshot')).toHaveLength(1);
    await tick(1999);
    expect(argsOf(double, 'snapshot')).toHaveLength(1);
    await tick(1);
    expect(argsOf(double, 'snapshot')).toHaveLength(2);
    fireEvent.click(screen.getByRole('tab', { name: 'Settings' }));
    fireEvent.click(screen.getByRole('switch'));
    await tick(0);
    expect(argsOf(double, 'set_autostart')).toEqual([{ enabled: false }]);
    expect(double.calls.at(-1)?.command).toBe('snapshot');
    expect(argsOf(double, 'snapshot')).toHaveLength(3);
    view.unmount();
    await tick(10_000);
    expect(argsOf(double, 'snapshot')).toHaveLength(3);
  });

  it('stops polling while the page is hidden and polls at once when it is shown again', async () => {
    try {
      const { double, view } = await mountPage();
      await tick(2000);
      expect(argsOf(double, 'snapshot')).toHaveLength(2);
      // Closed to the tray: no poll for as long as it stays there.
      setPageHidden(true);
      await tick(600_000);
      expect(argsOf(double, 'snapshot')).toHaveLength(2);
      // A change made meanwhile is drawn as soon as the window opens, before the next period.
      double.state.snapshot.shares[0].invites[0].name = 'Granny';
      setPageHidden(false);
      await tick(0);
      expect(argsOf(double, 'snapshot')).toHaveLength(3);
      expect(screen.getByText('Granny')).toBeTruthy();
      // Then every two seconds from there; a second "visible" does not add a poll.
      setPageHidden(false);
      await tick(1999);
      expect(argsOf(double, 'snapshot')).toHaveLength(3);
      await tick(1);
      expect(argsOf(double, 'snapshot')).toHaveLength(4);
      // Hidden when unmounted: showing the page afterwards polls nothing.
      setPageHidden(true);
      view.unmount();
      setPageHidden(false);
      await tick(10_000);
      expect(argsOf(double, 'snapshot')).toHaveLength(4);
    } finally {
      resetPageVisibility();
    }
  });

  it('fetches the first Snapshot of a page that loads hidden, and polls from when it is shown', async () => {
    setPageHidden(true);
    try {
      const { double } = await mountPage();
      expect(argsOf(double, 'snapshot')).toHaveLength(1);
      expect(screen.getByText('Holidays 2025')).toBeTruthy();
      await tick(60_000);
      expect(argsOf(double, 'snapshot')).toHaveLength(1);
      setPageHidden(false);
      await tick(2000);
      expect(argsOf(double, 'snapshot')).toHaveLength(3);
    } finally {
      resetPageVisibility();
    }
  });

  it('keeps the last Snapshot when a poll fails, and clears the error line with the next command', async () => {
    const { double } = await mountPage();
    expect(screen.getByText('Holidays 2025')).toBeTruthy();
    double.failWith('snapshot', 'registry: unexpected end of file');
    await tick(2000);
    expect(screen.getByRole('alert').textContent).toBe('registry: unexpected end of file');
    expect(screen.getByText('Holidays 2025')).toBeTruthy();
    double.failWith('snapshot', null);
    await tick(2000);
    expect(screen.getByRole('alert').textContent).toBe('registry: unexpected end of file');
    double.failWith('remove_share', 'share not found');
    const card = screen.getByRole('heading', { name: 'Holidays 2025' }).closest('section')!;
    fireEvent.click(within(card).getByRole('button', { name: 'Stop sharing' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Stop sharing' }));
    await tick(0);
    expect(screen.getByRole('alert').textContent).toBe('share not found');
    fireEvent.click(screen.getByRole('tab', { name: 'Settings' }));
    fireEvent.click(screen.getByRole('switch'));
    await tick(0);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('draws only the personal view before the first Snapshot', async () => {
    const b = backend();
    b.double.override('snapshot', () => new Promise(() => undefined));
    localStorage.setItem('ombrik-tab', 'family');
    renderIn(<MainPage />);
    await tick(0);
    expect(screen.getByText('starting…')).toBeTruthy();
    expect(screen.queryByText('Invite a loved one')).toBeNull();
    fireEvent.click(screen.getByRole('tab', { name: 'Personal' }));
    expect(screen.getByRole('button', { name: 'Choose a folder' })).toBeTruthy();
    expect(localStorage.getItem('ombrik-tab')).toBe('personal');
  });

  it.each([
    [{ state: 'starting' }, 'starting…'],
    [{ state: 'online', detail: 'a1b2c3d4e5' }, 'Online'],
    [{ state: 'offline', detail: 'no network' }, 'offline: no network'],
    [{ state: 'error', detail: 'port in use' }, 'error: port in use'],
  ] as [HostStatus, string][])('shows the host state %j as %s', async (host, text) => {
    await mountPage((f) => (f.snapshot.host = host));
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('shows the welcome card while no instance is set, and the saved address in the notice line', async () => {
    const { double } = await mountPage((f) => (f.snapshot.instance = null));
    expect(screen.getByText('Welcome! One last step')).toBeTruthy();
    const field = screen.getByLabelText(/Instance address/) as HTMLInputElement;
    expect(field.value).not.toMatch(/^https:/);
    fireEvent.change(field, { target: { value: ' relay.example.net' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await tick(0);
    expect(argsOf(double, 'set_instance')).toEqual([{ address: ' relay.example.net' }]);
    expect(screen.getByText(/^Instance set: https:\/\/relay\.example\.net\. Invitations created before/)).toBeTruthy();
    expect(screen.queryByText('Welcome! One last step')).toBeNull();
  });

  it('starts the instance field from the Snapshot without its scheme', async () => {
    await mountPage();
    fireEvent.click(screen.getByRole('tab', { name: 'Settings' }));
    expect((screen.getByLabelText(/Instance address/) as HTMLInputElement).value).toBe('share.moreau.example');
  });

  it('runs the update from the banner and shows it while it runs', async () => {
    const { double } = await mountPage((f) => (f.snapshot.update = '0.2.0'));
    let finish = () => undefined as void;
    double.override('update_now', () => new Promise<null>((done) => (finish = () => done(null))));
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    const busy = screen.getByRole('button', { name: 'Updating…' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    finish();
    await tick(0);
    expect((screen.getByRole('button', { name: 'Update' }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByText('New version 0.2.0 available')).toBeTruthy();
  });

  it('badges the messages tab with the unread count and remembers the tab', async () => {
    await mountPage();
    const messages = screen.getByRole('tab', { name: /Messages/ });
    expect(within(messages).getByText('3')).toBeTruthy();
    fireEvent.click(messages);
    expect(localStorage.getItem('ombrik-tab')).toBe('messages');
  });

  it('shows the peers’ rate in their tooltip', async () => {
    const { double } = await mountPage();
    double.state.snapshot.peers[0].sent += 1_000_000;
    await tick(2000);
    const grandma = screen.getByRole('listitem', { name: /^Grandma:/ });
    // Sizes use the system's number format: a point or a comma.
    expect(grandma.title).toMatch(/^“Holidays 2025” · since .+ · 46[.,]7 MB sent · 488[.,]3 KB\/s · downloading: IMG_0042\.jpg$/);
    const leo = screen.getByRole('listitem', { name: /^Léo:/ });
    expect(leo.title).toMatch(/^family · since /);
  });
});

describe('stored choices', () => {
  it.each([
    ['messages', 'messages'],
    ['family', 'family'],
    ['settings', 'settings'],
    ['personal', 'personal'],
    ['Messages', 'personal'],
    [null, 'personal'],
  ])('tab %s is read as %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem('ombrik-tab', stored);
    expect(readStoredTab()).toBe(expected);
  });

  it('stores a language, or forgets it for the system language, then reloads', () => {
    const reload = vi.fn();
    changeLang('es', reload);
    expect(localStorage.getItem('lang')).toBe('es');
    changeLang('', reload);
    expect(localStorage.getItem('lang')).toBeNull();
    expect(reload).toHaveBeenCalledTimes(2);
  });
});

describe('theme', () => {
  let dark = false;
  beforeEach(() => {
    dark = false;
    window.matchMedia = ((query: string) => ({
      matches: query.includes('dark') && dark,
      media: query,
      addEventListener: () => undefined,
      removeEventListener: () => undefined,
    })) as unknown as typeof window.matchMedia;
  });
  const theme = () => document.documentElement.className;

  it('follows the system, and "d" outside a field switches to the other theme', () => {
    dark = true;
    renderIn(
      <ThemeProvider>
        <input aria-label="field" />
      </ThemeProvider>,
    );
    expect(theme()).toBe('dark');
    fireEvent.keyDown(screen.getByLabelText('field'), { key: 'd' });
    fireEvent.keyDown(window, { key: 'd', ctrlKey: true });
    fireEvent.keyDown(window, { key: 'd', repeat: true });
    expect(theme()).toBe('dark');
    fireEvent.keyDown(window, { key: 'D' });
    expect(theme()).toBe('light');
    expect(localStorage.getItem('theme')).toBe('light');
    fireEvent.keyDown(window, { key: 'd' });
    expect(theme()).toBe('dark');
  });

  it('takes a stored theme, and a change made by another page', () => {
    localStorage.setItem('theme', 'dark');
    renderIn(<ThemeProvider>{null}</ThemeProvider>);
    expect(theme()).toBe('dark');
    act(() => {
      window.dispatchEvent(new StorageEvent('storage', { key: 'theme', newValue: 'light' }));
    });
    expect(theme()).toBe('light');
    act(() => {
      window.dispatchEvent(new StorageEvent('storage', { key: 'theme', newValue: 'sepia' }));
    });
    // Invalid: the default, the system's light scheme here.
    expect(theme()).toBe('light');
  });
});

describe('main page between changes', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW * 1000);
  });
  afterEach(() => vi.useRealTimers());

  it('moves relative times on with unchanged Snapshots, and shows a change at the next poll', async () => {
    const { double } = await mountPage();
    const downloads = () => screen.getByRole('heading', { name: 'Last downloads' }).closest('section')!;
    expect(within(downloads()).getByText(/^Grandma · Holidays 2025 · .* · 5 min\. ago$/)).toBeTruthy();
    await tick(120_000);
    expect(within(downloads()).getByText(/^Grandma · Holidays 2025 · .* · 7 min\. ago$/)).toBeTruthy();
    expect(screen.getByText('in 45 min.', { exact: false })).toBeTruthy();
    double.state.snapshot.shares[0].invites[1].expires_in = 2640;
    double.state.snapshot.shares[0].invites[0].name = 'Granny';
    await tick(2000);
    expect(screen.getByText('in 44 min.', { exact: false })).toBeTruthy();
    expect(screen.getByText('Granny')).toBeTruthy();
    double.state.snapshot.recent.unshift({ ...double.state.snapshot.recent[0], path: 'beach/IMG_0050.jpg', at: NOW + 122 });
    await tick(2000);
    expect(within(downloads()).getByText('IMG_0050.jpg')).toBeTruthy();
  });
});
