// The groups sub-view: the groups of this computer, and the forms that create or join one.
import { House, LogIn, Plus } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { useLang } from '../i18n/lang';
import type { GroupRow, Run } from '../types';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { Card, CardBody, CardHeader } from '../ui/Card';
import { Input, Label } from '../ui/Field';
import { joinInput, splitJoinInput } from './join';

export const NAME_LIMIT = 40;
export const EMAIL_LIMIT = 254;

const filled = (text: string) => text.trim().length > 0;

function CreateGroupForm({ another, run }: { another: boolean; run: Run }) {
  const { t } = useLang();
  const [name, setName] = useState('');
  const [me, setMe] = useState('');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void run('family_create', { name, me });
  };
  return (
    <form onSubmit={submit} className="flex flex-col gap-3 rounded-lg border p-4">
      <h3 className="font-bold">{another ? t.familyCreateAnother : t.familyCreateTitle}</h3>
      <div className="grid gap-3 sm:grid-cols-2">
        <div className="flex flex-col gap-1.5">
          <Label htmlFor="family-group-name">{t.familyGroupName}</Label>
          <Input
            id="family-group-name"
            value={name}
            maxLength={NAME_LIMIT}
            placeholder={t.familyGroupNamePlaceholder}
            onChange={(e) => setName(e.target.value)}
          />
        </div>
        <div className="flex flex-col gap-1.5">
          <Label htmlFor="family-my-name">{t.familyMyName}</Label>
          <Input
            id="family-my-name"
            value={me}
            maxLength={NAME_LIMIT}
            placeholder={t.familyMyNamePlaceholder}
            onChange={(e) => setMe(e.target.value)}
          />
        </div>
      </div>
      <Button type="submit" className="w-fit" disabled={!filled(name) || !filled(me)}>
        <Plus className="size-4" />
        {t.familyCreate}
      </Button>
    </form>
  );
}

function JoinGroupForm({ run }: { run: Run }) {
  const { t } = useLang();
  const [familyCode, setFamilyCode] = useState('');
  const [inviteCode, setInviteCode] = useState('');
  const [joined, setJoined] = useState('');
  const change = (field: 'family' | 'invite', text: string) => {
    const codes = splitJoinInput(text);
    if (codes) {
      setFamilyCode(codes[0]);
      setInviteCode(codes[1]);
    } else if (field === 'family') {
      setFamilyCode(text);
    } else {
      setInviteCode(text);
    }
  };
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const name = await run<string>('family_join', { input: joinInput(familyCode, inviteCode) });
    if (typeof name === 'string') {
      setJoined(name);
      setFamilyCode('');
      setInviteCode('');
    }
  };
  return (
    <form onSubmit={submit} className="flex flex-col gap-3 rounded-lg border p-4">
      <h3 className="font-bold">{t.familyJoinTitle}</h3>
      <p className="text-muted-foreground -mt-2 text-sm">{t.familyJoinHint}</p>
      <div className="grid gap-3 sm:grid-cols-2">
        <div className="flex flex-col gap-1.5">
          <Label htmlFor="family-join-code">{t.familyCode}</Label>
          <Input
            id="family-join-code"
            value={familyCode}
            placeholder="K7QM9-XTR4H"
            spellCheck={false}
            onChange={(e) => change('family', e.target.value)}
          />
        </div>
        <div className="flex flex-col gap-1.5">
          <Label htmlFor="family-join-invite">{t.familyInviteCode}</Label>
          <Input
            id="family-join-invite"
            value={inviteCode}
            placeholder="M3P8-Q2WX"
            spellCheck={false}
            onChange={(e) => change('invite', e.target.value)}
          />
        </div>
      </div>
      <Button type="submit" className="w-fit" disabled={!filled(familyCode) || !filled(inviteCode)}>
        <LogIn className="size-4" />
        {t.familyJoin}
      </Button>
      {joined && (
        <p aria-live="polite" className="text-primary font-bold">
          {t.familyJoined(joined)}
        </p>
      )}
    </form>
  );
}

export function GroupsCard({
  groups,
  run,
  onOpen,
}: {
  groups: readonly GroupRow[];
  run: Run;
  onOpen: (code: string) => void;
}) {
  const { t } = useLang();
  return (
    <Card>
      <CardHeader icon={<House />} title={t.familyTabGroups} description={t.familyIntro} />
      <CardBody className="flex flex-col gap-4">
        {groups.length > 0 && (
          <ul className="flex flex-col divide-y rounded-lg border">
            {groups.map((group) => (
              <li key={group.code} className="flex flex-wrap items-center gap-2 px-3 py-2.5">
                <House className="text-primary size-4.5" aria-hidden="true" />
                <span className="font-bold">{group.name}</span>
                <Badge variant="secondary">{t.familyCount(group.members.length)}</Badge>
                {group.organizer && <Badge variant="outline">{t.familyOrganizer}</Badge>}
                <Button size="sm" variant="outline" className="ml-auto" onClick={() => onOpen(group.code)}>
                  {t.familyTabMembers}
                </Button>
              </li>
            ))}
          </ul>
        )}
        <CreateGroupForm another={groups.length > 0} run={run} />
        <JoinGroupForm run={run} />
      </CardBody>
    </Card>
  );
}
