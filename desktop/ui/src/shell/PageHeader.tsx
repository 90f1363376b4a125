import { Download } from 'lucide-react';
import { memo } from 'react';
import dayPicture from '../assets/header-day.svg';
import nightPicture from '../assets/header-night.svg';
import { baseName, sizeText, timeText } from '../format';
import { useLang } from '../i18n/lang';
import type { Texts } from '../i18n/texts';
import { useTheme } from '../theme';
import type { GroupRow, HostStatus, Peer } from '../types';
import { cx } from '../ui/cx';
import { connectedEntries, visibleChips, type ConnectedEntry } from './connected';

function hostText(host: HostStatus | null, t: Texts): string {
  if (!host) return t.starting;
  const detail = 'detail' in host && typeof host.detail === 'string' ? host.detail : '';
  switch (host.state) {
    case 'starting':
      return t.starting;
    case 'online':
      return t.online;
    case 'offline':
      return t.offline(detail);
    case 'error':
      return t.hostError(detail);
    default:
      return '';
  }
}

function entryTooltip(entry: ConnectedEntry, t: Texts, rates: ReadonlyMap<number, number>): string {
  const peer = entry.peer;
  if (!peer) return `${t.familyLabel} · ${t.familyOnline}`;
  const who = peer.family ? t.familyLabel : t.quote(peer.share);
  const since = timeText(peer.since, undefined);
  const rate = Math.round(rates.get(peer.id) ?? 0);
  let text = `${who} · ${t.peerLine(since, sizeText(peer.sent, t.units), sizeText(rate, t.units))}`;
  if (peer.reading.length > 0) text += t.reading(peer.reading.map(baseName).join(', '));
  return text;
}

function WhoIsConnected({
  peers,
  groups,
  rates,
}: {
  peers: readonly Peer[];
  groups: readonly GroupRow[];
  rates: ReadonlyMap<number, number>;
}) {
  const { t } = useLang();
  const entries = connectedEntries({ peers, family: { groups } });
  if (entries.length === 0) return <div aria-live="polite" aria-label={t.whoIsConnected} />;
  const { shown, more } = visibleChips(entries);
  return (
    <ul aria-live="polite" aria-label={t.whoIsConnected} className="flex flex-wrap justify-end gap-1.5">
      {shown.map((entry) => {
        const tooltip = entryTooltip(entry, t, rates);
        return (
          <li
            key={`${entry.family ? 'f' : 'g'}:${entry.name}`}
            title={tooltip}
            aria-label={`${entry.name}: ${tooltip}`}
            className="bg-card/85 flex items-center gap-1.5 rounded-full py-0.5 pr-2.5 pl-0.5 text-sm font-semibold shadow-sm backdrop-blur"
          >
            <span className="bg-primary text-primary-foreground flex size-6 items-center justify-center rounded-full text-xs">
              {entry.name.charAt(0).toUpperCase()}
            </span>
            {entry.name}
            {entry.peer && entry.peer.reading.length > 0 && (
              <Download className="text-primary size-3.5 animate-pulse" aria-hidden="true" />
            )}
          </li>
        );
      })}
      {more > 0 && (
        <li className="bg-card/85 rounded-full px-2.5 py-0.5 text-sm font-semibold shadow-sm">+{more}</li>
      )}
    </ul>
  );
}

/**
 * The parts of the Snapshot that the header draws, each kept as long as it is unchanged; `host`
 * null before the first Snapshot.
 */
export interface HeaderProps {
  host: HostStatus | null;
  version: string | null;
  peers: readonly Peer[];
  groups: readonly GroupRow[];
  rates: ReadonlyMap<number, number>;
}

export const PageHeader = memo(function PageHeader({ host, version, peers, groups, rates }: HeaderProps) {
  const { t } = useLang();
  const { resolved } = useTheme();
  const online = host?.state === 'online';
  const detail = host && 'detail' in host ? (host.detail ?? '') : '';
  return (
    <header className="relative overflow-hidden">
      <img
        src={resolved === 'dark' ? nightPicture : dayPicture}
        alt=""
        className="block h-60 max-h-60 w-full object-cover object-[50%_70%]"
      />
      <div className="absolute inset-0 bg-gradient-to-b from-black/5 via-transparent to-black/25" />
      <div className="absolute inset-0 mx-auto flex max-w-5xl items-start justify-between gap-4 p-5 sm:p-7">
        <div className="max-w-[60%]">
          <h1 className="text-3xl font-black tracking-tight text-[#1d2b22] drop-shadow-[0_1px_0_rgba(255,255,255,0.6)] dark:text-[#f4eedc] dark:drop-shadow-[0_1px_2px_rgba(0,0,0,0.6)]">
            Ombrik Share
            {version && <small className="ml-2 text-sm font-semibold opacity-70">v{version}</small>}
          </h1>
          <p className="mt-1 font-semibold text-[#2c3d31] dark:text-[#e2dcc8]">{t.tagline}</p>
        </div>
        <div className="flex flex-col items-end gap-2">
          <span
            title={detail}
            className={cx(
              'inline-flex items-center gap-1.5 rounded-full px-3 py-1 text-sm font-bold shadow-sm',
              online ? 'bg-primary text-primary-foreground' : 'bg-secondary text-secondary-foreground',
            )}
          >
            <span className={cx('size-2 rounded-full', online ? 'bg-primary-foreground' : 'bg-secondary-foreground/60')} />
            {hostText(host, t)}
          </span>
          {host && <WhoIsConnected peers={peers} groups={groups} rates={rates} />}
        </div>
      </div>
    </header>
  );
});
