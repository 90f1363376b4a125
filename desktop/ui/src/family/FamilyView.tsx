// The family tab: groups, members, folders seen by the family, and downloads from it.
import { Download, Folder, House, Users } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { useLang } from '../i18n/lang';
import type { FamilySnapshot, Run, ShareRow } from '../types';
import { cx } from '../ui/cx';
import { DownloadsCard } from './DownloadsCard';
import { MyFamilyFolders } from './Folders';
import { GroupsCard } from './Groups';
import { MemberBrowser } from './MemberBrowser';
import { InviteCard, MembersCard, TheirFolders } from './Members';

export type FamilySubView = 'groups' | 'members' | 'folders' | 'downloads';

/** The sub-view drawn: without a group, members and folders give way to groups. */
export function shownSubView(state: FamilySubView, groupCount: number): FamilySubView {
  if (groupCount === 0 && (state === 'members' || state === 'folders')) return 'groups';
  return state;
}

function SubTabs({
  view,
  hasGroup,
  onChange,
}: {
  view: FamilySubView;
  hasGroup: boolean;
  onChange: (view: FamilySubView) => void;
}) {
  const { t } = useLang();
  const tabs: { id: FamilySubView; label: string; icon: ReactNode }[] = [
    { id: 'groups', label: t.familyTabGroups, icon: <House /> },
    ...(hasGroup
      ? [
          { id: 'members' as const, label: t.familyTabMembers, icon: <Users /> },
          { id: 'folders' as const, label: t.familyTabFolders, icon: <Folder /> },
        ]
      : []),
    { id: 'downloads', label: t.familyDownloads, icon: <Download /> },
  ];
  return (
    <div role="tablist" className="flex gap-1 overflow-x-auto border-b">
      {tabs.map((tab) => (
        <button
          key={tab.id}
          type="button"
          role="tab"
          aria-selected={view === tab.id}
          onClick={() => onChange(tab.id)}
          className={cx(
            // On narrow windows the icons go and the labels get smaller, so that every tab fits.
            '-mb-px flex cursor-pointer items-center gap-1.5 border-b-2 px-2 py-2 text-sm font-bold whitespace-nowrap sm:px-3 sm:text-base',
            '[&_svg]:hidden [&_svg]:size-4 sm:[&_svg]:block',
            view === tab.id ? 'border-primary text-foreground' : 'text-muted-foreground hover:text-foreground border-transparent',
          )}
        >
          {tab.icon}
          {tab.label}
        </button>
      ))}
    </div>
  );
}

export function FamilyView({
  family,
  shares,
  last,
  run,
}: {
  family: FamilySnapshot;
  shares: readonly ShareRow[];
  last: number;
  run: Run;
}) {
  const { t } = useLang();
  const [code, setCode] = useState('');
  const [node, setNode] = useState<string | null>(null);
  const [sub, setSub] = useState<FamilySubView>('members');
  const groups = family.groups;
  const group = groups.find((g) => g.code === code) ?? groups[0];
  const view = shownSubView(sub, groups.length);
  const member = group && node ? group.members.find((m) => m.node === node && !m.me) : undefined;

  const openMember = (next: string) => {
    setNode(next);
    setSub('folders');
  };

  return (
    <div className="flex flex-col gap-4">
      <SubTabs view={view} hasGroup={groups.length > 0} onChange={setSub} />
      {groups.length > 1 && (view === 'members' || view === 'folders') && (
        <div role="group" aria-label={t.family} className="flex flex-wrap gap-2">
          {groups.map((g) => (
            <button
              key={g.code}
              type="button"
              aria-pressed={g.code === group?.code}
              onClick={() => {
                setCode(g.code);
                setNode(null);
              }}
              className={cx(
                'inline-flex cursor-pointer items-center gap-1.5 rounded-full border px-3 py-1 text-sm font-bold',
                g.code === group?.code ? 'bg-primary text-primary-foreground border-primary' : 'bg-card hover:bg-accent',
              )}
            >
              <House className="size-3.5" aria-hidden="true" />
              {g.name}
            </button>
          ))}
        </div>
      )}
      {view === 'groups' && (
        <GroupsCard
          groups={groups}
          run={run}
          onOpen={(c) => {
            setCode(c);
            setNode(null);
            setSub('members');
          }}
        />
      )}
      {view === 'downloads' && <DownloadsCard items={family.downloads} last={last} run={run} />}
      {view === 'members' && group && (
        <>
          <MembersCard group={group} shares={shares} run={run} onOpenMember={openMember} />
          {group.organizer && <InviteCard key={group.code} group={group} run={run} />}
        </>
      )}
      {view === 'folders' && group && (
        <>
          <MyFamilyFolders group={group} groupCount={groups.length} shares={shares} run={run} />
          <TheirFolders group={group} shares={shares} run={run} onOpenMember={openMember} />
          {member && (
            <MemberBrowser
              key={`${group.code}/${member.node}`}
              member={member}
              items={family.downloads}
              run={run}
              onClose={() => setNode(null)}
            />
          )}
        </>
      )}
    </div>
  );
}
