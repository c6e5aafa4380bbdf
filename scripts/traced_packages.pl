#!/usr/bin/perl
# The Debian packages whose files traced commands read, against the packages a fresh machine has.
#
#   perl scripts/traced_packages.pl FRESH_LIST TREE... -- TRACE...
#
# FRESH_LIST holds one package name a line: what a fresh machine has once setup has run. TRACE
# files are strace logs (-f -y, successful file calls only). TREE are the source and build trees,
# whose files are the project's own. For every path a traced call named that leads to a regular
# file (opened, executed, or only probed with stat or access, as CMake's find_package does), the
# file and each symbolic link on the way to it are mapped to the packages that own them
# (dpkg-query -S); files of no package are not checked. Prints one line for each package that
# owns such a file but is not in FRESH_LIST, then a note for each file read from /usr/local, /opt
# or the home directory that no package owns (installed by hand: a fresh machine lacks it, though
# what reads it may only be probing, as clang looks for a CUDA installation), then a count.
# Exit status 1 when a package is missing; 2 when the traces name no packaged file at all, which
# means that nothing was traced.
use strict;
use warnings;
use Cwd qw(abs_path);
use File::Basename qw(basename dirname);

my $fresh_list = shift @ARGV // die "usage: $0 FRESH_LIST TREE... -- TRACE...\n";
my @trees;
push @trees, abs_path(shift @ARGV) // '/nonexistent' while @ARGV && $ARGV[0] ne '--';
shift @ARGV;
die "usage: $0 FRESH_LIST TREE... -- TRACE...\n" unless @ARGV;

my %fresh;
open(my $list, '<', $fresh_list) or die "$fresh_list: $!\n";
while (<$list>) {
  chomp;
  $fresh{$_} = 1 if $_ ne '';
}
close $list;

# Absolute paths named by successful calls. With -y strace writes a descriptor argument as
# N</its/path>, so paths relative to a directory descriptor can be completed.
my %named;
while (my $line = <>) {
  next unless $line =~ /^\d+\s+[a-z0-9_]+\((.*)\)\s+=\s+\d/;
  my $args = $1;
  my $dir = '';
  $dir = $1 // '' if $args =~ s/^(?:AT_FDCWD|-?\d+<([^>]*)>|-?\d+),\s*//;
  next unless $args =~ /^"((?:[^"\\]|\\.)*)"/;
  my $path = $1;
  $path =~ s/\\x([0-9a-f]{2})/chr(hex($1))/ge;
  $path =~ s/\\(["\\])/$1/g;
  $path = $path eq '' ? $dir : "$dir/$path" if $path !~ m{^/} && $dir =~ m{^/};
  $named{$path} = 1 if $path =~ m{^/} && $path !~ m{^/(?:proc|sys|dev|run)(?:/|$)};
}

# The name dpkg may know a file by: its directory resolved, its own name kept (a link is a file
# of its own). On a merged-/usr system a file that a package ships as /lib/... is reached as
# /usr/lib/..., so both spellings are looked up.
sub Spellings {
  my ($path) = @_;
  my $dir = abs_path(dirname($path));
  return () unless defined $dir;
  my $name = ($dir eq '/' ? '' : $dir) . '/' . basename($path);
  my @names = ($name);
  push @names, $1 if $name =~ m{^/usr(/(?:bin|sbin|lib|lib32|lib64|libx32)/.*)$};
  push @names, "/usr$name" if $name =~ m{^/(?:bin|sbin|lib|lib32|lib64|libx32)/};
  return @names;
}

# For each named path that leads to a regular file: the spellings of each step on the way (the
# path itself, each link it passes through, the file at the end).
my (%steps_of, %target_of, %ask);
for my $path (sort keys %named) {
  my $target = abs_path($path);
  next unless defined $target && -f $target;
  my @chain = ($path);
  for (my $at = $path, my $hops = 0; -l $at && $hops < 40; ++$hops) {
    my $to = readlink($at);
    last unless defined $to;
    $at = $to =~ m{^/} ? $to : dirname($at) . "/$to";
    push @chain, $at;
  }
  push @chain, $target;
  my @steps = map { [Spellings($_)] } @chain;
  $steps_of{$path} = \@steps;
  $target_of{$path} = $target;
  $ask{$_} = 1 for map { @$_ } @steps;
}

# Owners of every spelling, from one dpkg-query call per thousand names. dpkg-query reports names
# that no package owns on standard error; those simply have no owner.
my %owners;
my @names = sort keys %ask;
open(my $saved_stderr, '>&', \*STDERR) or die "dup: $!\n";
open(STDERR, '>', '/dev/null') or die "/dev/null: $!\n";
while (my @chunk = splice(@names, 0, 1000)) {
  open(my $query, '-|', 'dpkg-query', '-S', '--', @chunk) or die "dpkg-query: $!\n";
  while (<$query>) {
    chomp;
    next if /^diversion by /;
    next unless /^(.+?): (\/.*)$/;
    my ($packages, $file) = ($1, $2);
    push @{$owners{$file}}, map { s/:[a-z0-9_-]+$//r } split /, /, $packages;
  }
  close $query;
}
open(STDERR, '>&', $saved_stderr) or die "restore stderr: $!\n";

my $home = $ENV{HOME} // '';
$home = '' if $home eq '/';
my (%missing, %by_hand, %read_packages);
my $packaged = 0;
for my $path (sort keys %steps_of) {
  my $owned = 0;
  for my $step (@{$steps_of{$path}}) {
    my %step_owners = map { $_ => 1 } map { @{$owners{$_} // []} } @$step;
    next unless %step_owners;
    $owned = 1;
    $read_packages{$_} = 1 for keys %step_owners;
    next if grep { $fresh{$_} } keys %step_owners;
    $missing{join(' or ', sort keys %step_owners)} //= $path;
  }
  $packaged += $owned;
  next if $owned;
  my $target = $target_of{$path};
  next if grep { index($target, "$_/") == 0 } @trees;
  $by_hand{$target} = 1
      if $target =~ m{^/(?:usr/local|opt)/} || ($home ne '' && index($target, "$home/") == 0);
}

if (!%read_packages) {
  print "no packaged file in the traces: the commands were not traced\n";
  exit 2;
}
for my $package (sort keys %missing) {
  printf "  %-28s (read %s)\n", $package, $missing{$package};
}
printf "  note, read but in no package: %s\n", $_ for sort keys %by_hand;
printf "%d packaged files read, from %d packages\n", $packaged, scalar(keys %read_packages);
exit(%missing ? 1 : 0);
