// The root component: holds the last Snapshot, polls it, and draws the frame and the views.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge';
import { updateRates, type RateSample } from '../format';
import { FamilyView } from '../family/FamilyView';
import { MessagesView } from '../messages/MessagesView';
import { PersonalView } from '../personal/PersonalView';
import type { Run, Snapshot } from '../types';
import { PageHeader } from './PageHeader';
import { SettingsView, WelcomeCard } from './SettingsView';
import { TabBar, readStoredTab, storeTab, type Tab } from './TabBar';
import { UpdateBanner } from './UpdateBanner';

export const SNAPSHOT_PERIOD_MS = 2000;
const DOWNLOADS_LISTED = 5;

export function MainPage() {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [tab, setTab] = useState<Tab>(readStoredTab);
  // Rate samples of the connected peers, renewed with each Snapshot.
  const peerRates = useRef(new Map<number, RateSample>());

  const poll = useCallback(() => {
    invoke<Snapshot>('snapshot').then(
      (next) => {
        peerRates.current = updateRates(
          peerRates.current,
          next.peers.map((p) => [p.id, p.sent] as [number, number]),
          performance.now(),
        );
        setSnapshot(next);
      },
      (e) => setError(errorText(e)),
    );
  }, []);

  useEffect(() => {
    poll();
    const timer = setInterval(poll, SNAPSHOT_PERIOD_MS);
    return () => clearInterval(timer);
  }, [poll]);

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

  const changeTab = (next: Tab) => {
    setTab(next);
    storeTab(next);
  };

  const rates = new Map([...peerRates.current].map(([id, sample]) => [id, sample.rate]));

  return (
    <div className="flex min-h-full flex-col pb-10">
      {/* The banner sits flush on the header: no gap between them. */}
      {snapshot?.update && <UpdateBanner version={snapshot.update} run={run} />}
      <PageHeader snapshot={snapshot} rates={rates} />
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
          <FamilyView family={snapshot.family} shares={snapshot.shares} last={DOWNLOADS_LISTED} run={run} />
        )}
        {snapshot && tab === 'messages' && (
          <MessagesView family={snapshot.family} onFamily={() => changeTab('family')} />
        )}
        {snapshot && tab === 'settings' && <SettingsView snap={snapshot} run={run} onSaved={setNotice} />}
      </div>
    </div>
  );
}
