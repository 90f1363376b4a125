// The root component: holds the last Snapshot, polls it while the page is visible, and draws the frame and the views.
//
// Each poll draws only what changed: an answer equal to the Snapshot on screen keeps it (and so
// draws nothing), a changed one keeps the identity of its unchanged parts, and the views below
// are memoised on those parts. What moves with time alone follows the arrivals (arrivals.ts).
import { memo, useCallback, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { errorText, invoke } from '../bridge';
import { updateRates, type RateSample } from '../format';
import { FamilyView } from '../family/FamilyView';
import { MessagesView } from '../messages/MessagesView';
import { PersonalView } from '../personal/PersonalView';
import type { Run, Snapshot } from '../types';
import { snapshotArrived } from './arrivals';
import { keepUnchanged } from './keep';
import { PageHeader } from './PageHeader';
import { useVisiblePoll } from './poll';
import { SettingsView, WelcomeCard } from './SettingsView';
import { TabBar, readStoredTab, storeTab, type Tab } from './TabBar';
import { UpdateBanner } from './UpdateBanner';

export const SNAPSHOT_PERIOD_MS = 2000;
const DOWNLOADS_LISTED = 5;
const NO_PEERS: Snapshot['peers'] = [];
const NO_GROUPS: Snapshot['family']['groups'] = [];

const MemoFamilyView = memo(FamilyView);
const MemoMessagesView = memo(MessagesView);

/** Whether two rate maps hold the same rates for the same peers. */
function sameRates(a: ReadonlyMap<number, number>, b: ReadonlyMap<number, number>): boolean {
  if (a.size !== b.size) return false;
  for (const [id, rate] of a) if (b.get(id) !== rate) return false;
  return true;
}

export function MainPage() {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [tab, setTab] = useState<Tab>(readStoredTab);
  // Rate samples of the connected peers, renewed with each Snapshot, and the rates they give.
  const peerRates = useRef(new Map<number, RateSample>());
  const [rates, setRates] = useState<ReadonlyMap<number, number>>(() => new Map());

  const poll = useCallback(() => {
    invoke<Snapshot>('snapshot').then(
      (next) => {
        peerRates.current = updateRates(
          peerRates.current,
          next.peers.map((p) => [p.id, p.sent] as [number, number]),
          performance.now(),
        );
        const nextRates = new Map([...peerRates.current].map(([id, sample]) => [id, sample.rate]));
        // Drawn at once rather than in a task of React's scheduler: a poll that changes little
        // then costs one short drawing and no further wake-up of the page.
        flushSync(() => {
          setRates((prev) => (sameRates(prev, nextRates) ? prev : nextRates));
          setSnapshot((prev) => keepUnchanged(prev, next));
        });
        snapshotArrived();
      },
      (e) => setError(errorText(e)),
    );
  }, []);

  useVisiblePoll(poll, SNAPSHOT_PERIOD_MS);

  const run: Run = useCallback(
    async <T,>(command: string, args: Record<string, unknown> = {}) => {
      setError('');
      try {
        return await invoke<T>(command, args);
      } catch (e) {
        setError(errorText(e));
        return undefined;
      } finally {
        poll();
      }
    },
    [poll],
  ) as Run;

  const changeTab = useCallback((next: Tab) => {
    setTab(next);
    storeTab(next);
  }, []);
  const toFamily = useCallback(() => changeTab('family'), [changeTab]);

  return (
    <div className="flex min-h-full flex-col pb-10">
      {/* The banner sits flush on the header: no gap between them. */}
      {snapshot?.update && <UpdateBanner version={snapshot.update} run={run} />}
      <PageHeader
        host={snapshot?.host ?? null}
        version={snapshot?.version ?? null}
        peers={snapshot?.peers ?? NO_PEERS}
        groups={snapshot?.family.groups ?? NO_GROUPS}
        rates={rates}
      />
      <div className="mx-auto mt-4 flex w-full max-w-5xl flex-col gap-4 px-3 sm:px-5">
        {snapshot && !snapshot.instance && <WelcomeCard snap={snapshot} run={run} onSaved={setNotice} />}
        {error && (
          <p role="alert" className="ui-selectable rounded-lg bg-red-100 px-4 py-2.5 text-sm font-semibold text-red-900">
            {error}
          </p>
        )}
        {notice && (
          <p aria-live="polite" className="bg-secondary text-secondary-foreground rounded-lg px-4 py-2.5 text-sm">
            {notice}
          </p>
        )}
        <TabBar tab={tab} unread={snapshot?.unread ?? 0} onChange={changeTab} />
        {tab === 'personal' && <PersonalView snapshot={snapshot} run={run} />}
        {snapshot && tab === 'family' && (
          <MemoFamilyView family={snapshot.family} shares={snapshot.shares} last={DOWNLOADS_LISTED} run={run} />
        )}
        {snapshot && tab === 'messages' && <MemoMessagesView family={snapshot.family} onFamily={toFamily} />}
        {snapshot && tab === 'settings' && <SettingsView snap={snapshot} run={run} onSaved={setNotice} />}
      </div>
    </div>
  );
}
